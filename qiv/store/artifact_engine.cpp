// The engine's side of the artifact index, built as the shared module that
// the store opens at the first index it opens (artifact_engine.hpp): the only
// code of the program that links the engine.
#include "qiv/store/artifact_engine.hpp"

#include <xapian.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct QivArtifactEngineIndex {
  std::string folder;
  Xapian::WritableDatabase writer;
};

namespace {

// Written into a new index and checked on every opening, so an index of
// another layout is refused instead of searched wrongly.
constexpr const char* kSchemaKey = "qiv.schema";
constexpr const char* kSchema = "artifacts/1: project_id artifact_id kind (boolean) name body (text)";

constexpr const char* kProjectPrefix = "XP";
constexpr const char* kArtifactPrefix = "XA";
constexpr const char* kKindPrefix = "XK";
constexpr const char* kNamePrefix = "XN";
constexpr const char* kBodyPrefix = "XB";

enum Slot : Xapian::valueno { kProjectSlot = 0, kArtifactSlot = 1, kNameSlot = 2, kKindSlot = 3 };

std::string_view view(QivText text) { return {text.data, text.size}; }
std::string owned(QivText text) { return std::string(view(text)); }

// The query parser puts a colon between a multi-letter prefix and a value
// that begins with a capital letter; the indexed term must match that.
std::string boolean_term(const char* prefix, std::string_view value) {
  std::string term(prefix);
  if (!value.empty() && value.front() >= 'A' && value.front() <= 'Z') term += ':';
  term += value;
  return term;
}

// A failure's text for the caller, in memory the caller frees with
// free_text; null only when even that cannot be had.
char* error_copy(const char* text) { return ::strdup(text); }

// Runs `work`, turning whatever it throws into the text in `*error`, and
// answers `failed` then.
template <typename T, typename Work>
T guarded(char** error, T failed, const Work& work) noexcept {
  *error = nullptr;
  try {
    return work();
  } catch (const Xapian::Error& e) {
    try {
      *error = error_copy(e.get_description().c_str());
    } catch (...) {
      *error = error_copy("the index engine failed and its message could not be kept");
    }
  } catch (const std::exception& e) {
    *error = error_copy(e.what());
  } catch (...) {
    *error = error_copy("the index engine failed");
  }
  return failed;
}

// The hits handed out, with the texts they point into.
struct HitList : QivArtifactEngineHits {
  HitList() : QivArtifactEngineHits{nullptr, 0} {}
  std::vector<std::string> texts;
  std::vector<QivArtifactEngineHit> list;
};

QivText text_of(const std::string& text) { return QivText{text.data(), text.size()}; }

QivArtifactEngineIndex* open_index(const char* folder, char** error) {
  return guarded(error, static_cast<QivArtifactEngineIndex*>(nullptr), [&]() -> QivArtifactEngineIndex* {
    Xapian::WritableDatabase db(folder, Xapian::DB_CREATE_OR_OPEN);
    const std::string schema = db.get_metadata(kSchemaKey);
    if (schema.empty() && db.get_doccount() == 0) {
      db.set_metadata(kSchemaKey, kSchema);
      db.commit();
    } else if (schema != kSchema) {
      *error = error_copy((std::string("the index in ") + folder + " has another schema").c_str());
      return nullptr;
    }
    return new QivArtifactEngineIndex{folder, std::move(db)};
  });
}

std::uint64_t add_document(QivArtifactEngineIndex* index, QivText project_id, QivText artifact_id, QivText name,
                           QivText kind, QivText body, char** error) {
  return guarded(error, std::uint64_t{0}, [&]() -> std::uint64_t {
    Xapian::Document doc;
    doc.add_boolean_term(boolean_term(kProjectPrefix, view(project_id)));
    doc.add_boolean_term(boolean_term(kArtifactPrefix, view(artifact_id)));
    doc.add_boolean_term(boolean_term(kKindPrefix, view(kind)));
    Xapian::TermGenerator words;
    words.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
    words.set_document(doc);
    words.index_text(owned(name), 1, kNamePrefix);
    words.increase_termpos();
    words.index_text(owned(body), 1, kBodyPrefix);
    doc.add_value(kProjectSlot, owned(project_id));
    doc.add_value(kArtifactSlot, owned(artifact_id));
    doc.add_value(kNameSlot, owned(name));
    doc.add_value(kKindSlot, owned(kind));
    const Xapian::docid id = index->writer.add_document(doc);
    index->writer.commit();
    return id;
  });
}

QivArtifactEngineHits* search_index(const QivArtifactEngineIndex* index, QivText project_id, QivText query,
                                    std::uint64_t limit, char** error) {
  return guarded(error, static_cast<QivArtifactEngineHits*>(nullptr), [&]() -> QivArtifactEngineHits* {
    auto found = std::make_unique<HitList>();
    Xapian::Database db(index->folder);
    Xapian::QueryParser parser;
    parser.set_stemming_strategy(Xapian::QueryParser::STEM_NONE);
    parser.set_default_op(Xapian::Query::OP_AND);
    parser.add_prefix("", kBodyPrefix);
    parser.add_prefix("", kNamePrefix);
    parser.add_prefix("body", kBodyPrefix);
    parser.add_prefix("name", kNamePrefix);
    parser.add_boolean_prefix("project_id", kProjectPrefix);
    parser.add_boolean_prefix("artifact_id", kArtifactPrefix);
    parser.add_boolean_prefix("kind", kKindPrefix);
    parser.set_database(db);
    Xapian::Query parsed;
    try {
      parsed = parser.parse_query(owned(query), Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_BOOLEAN |
                                                    Xapian::QueryParser::FLAG_LOVEHATE);
    } catch (const Xapian::QueryParserError&) {
      return found.release();  // a refused query: no hits
    }
    Xapian::Enquire enquire(db);
    enquire.set_query(parsed);
    const Xapian::MSet best = enquire.get_mset(0, static_cast<Xapian::doccount>(4 * limit));
    std::vector<float> scores;
    for (auto it = best.begin(); it != best.end() && scores.size() < limit; ++it) {
      const Xapian::Document doc = it.get_document();
      if (doc.get_value(kProjectSlot) != view(project_id)) continue;
      found->texts.push_back(doc.get_value(kArtifactSlot));
      found->texts.push_back(doc.get_value(kNameSlot));
      found->texts.push_back(doc.get_value(kKindSlot));
      scores.push_back(static_cast<float>(it.get_weight()));
    }
    // The views are taken once every text is in place: the vector of texts
    // no longer moves them.
    for (std::size_t i = 0; i < scores.size(); ++i) {
      found->list.push_back(QivArtifactEngineHit{text_of(found->texts[3 * i]), text_of(found->texts[3 * i + 1]),
                                                 text_of(found->texts[3 * i + 2]), scores[i]});
    }
    found->hits = found->list.data();
    found->count = found->list.size();
    return found.release();
  });
}

void close_index(QivArtifactEngineIndex* index) { delete index; }
void free_hits(QivArtifactEngineHits* hits) { delete static_cast<HitList*>(hits); }
void free_text(char* text) { std::free(text); }

constexpr QivArtifactEngine kEngine = {
    qiv::store::kArtifactEngineAbi, open_index, add_document, search_index, close_index, free_hits, free_text,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QivArtifactEngine* qiv_artifact_engine() { return &kEngine; }

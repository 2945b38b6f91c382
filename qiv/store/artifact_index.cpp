#include "qiv/store/artifact_index.hpp"

#include <xapian.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/store_log.hpp"

namespace qiv::store {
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

// The query parser puts a colon between a multi-letter prefix and a value
// that begins with a capital letter; the indexed term must match that.
std::string boolean_term(const char* prefix, std::string_view value) {
  std::string term(prefix);
  if (!value.empty() && value.front() >= 'A' && value.front() <= 'Z') term += ':';
  term += value;
  return term;
}

std::string error_text(const Xapian::Error& e) { return e.get_description(); }

}  // namespace

class ArtifactIndex {
 public:
  ArtifactIndex(std::filesystem::path folder, Xapian::WritableDatabase db)
      : folder_(std::move(folder)), writer_("artifact index writer", std::move(db)) {}

  const std::filesystem::path& folder() const { return folder_; }
  qiv::Guarded<Xapian::WritableDatabase>& writer() { return writer_; }

 private:
  std::filesystem::path folder_;
  qiv::Guarded<Xapian::WritableDatabase> writer_;
};

void ArtifactIndexDeleter::operator()(ArtifactIndex* index) const { delete index; }

std::expected<ArtifactIndexPtr, std::string> store_index_open(const std::filesystem::path& folder) {
  // The index holds the words of every artifact: private like the store.
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error().message);
  try {
    Xapian::WritableDatabase db(folder.string(), Xapian::DB_CREATE_OR_OPEN);
    const std::string schema = db.get_metadata(kSchemaKey);
    if (schema.empty() && db.get_doccount() == 0) {
      db.set_metadata(kSchemaKey, kSchema);
      db.commit();
    } else if (schema != kSchema) {
      return std::unexpected("the index in " + folder.string() + " has another schema");
    }
    return ArtifactIndexPtr(new ArtifactIndex(folder, std::move(db)));
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_text(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::uint64_t, std::string> artifact_index_add(ArtifactIndex& index, std::string_view project_id,
                                                             std::string_view artifact_id, std::string_view name,
                                                             std::string_view kind, std::string_view body) {
  try {
    Xapian::Document doc;
    doc.add_boolean_term(boolean_term(kProjectPrefix, project_id));
    doc.add_boolean_term(boolean_term(kArtifactPrefix, artifact_id));
    doc.add_boolean_term(boolean_term(kKindPrefix, kind));
    Xapian::TermGenerator words;
    words.set_stemming_strategy(Xapian::TermGenerator::STEM_NONE);
    words.set_document(doc);
    words.index_text(std::string(name), 1, kNamePrefix);
    words.increase_termpos();
    words.index_text(std::string(body), 1, kBodyPrefix);
    doc.add_value(kProjectSlot, std::string(project_id));
    doc.add_value(kArtifactSlot, std::string(artifact_id));
    doc.add_value(kNameSlot, std::string(name));
    doc.add_value(kKindSlot, std::string(kind));

    // A failure of the engine is caught while the lock is still held: it is
    // an ordinary error, not a writer left in a broken state.
    auto db = index.writer().lock();
    try {
      const Xapian::docid id = db->add_document(doc);
      db->commit();
      return id;
    } catch (const Xapian::Error& e) {
      return std::unexpected(error_text(e));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_text(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<ArtifactHit>, std::string> artifact_index_search(const ArtifactIndex& index,
                                                                           std::string_view project_id,
                                                                           std::string_view query,
                                                                           std::uint64_t limit) {
  std::vector<ArtifactHit> hits;
  limit = std::min(limit, kArtifactSearchMaxLimit);
  if (limit == 0) return hits;
  try {
    Xapian::Database db(index.folder().string());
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
      parsed = parser.parse_query(std::string(query), Xapian::QueryParser::FLAG_PHRASE |
                                                          Xapian::QueryParser::FLAG_BOOLEAN |
                                                          Xapian::QueryParser::FLAG_LOVEHATE);
    } catch (const Xapian::QueryParserError&) {
      return hits;
    }
    Xapian::Enquire enquire(db);
    enquire.set_query(parsed);
    const Xapian::MSet best = enquire.get_mset(0, static_cast<Xapian::doccount>(4 * limit));
    for (auto it = best.begin(); it != best.end() && hits.size() < limit; ++it) {
      const Xapian::Document doc = it.get_document();
      if (doc.get_value(kProjectSlot) != project_id) continue;
      hits.push_back(ArtifactHit{doc.get_value(kArtifactSlot), doc.get_value(kNameSlot), doc.get_value(kKindSlot),
                                 static_cast<float>(it.get_weight())});
    }
    return hits;
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_text(e));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void store_index_artifact(Store& store, std::string_view project_id, std::string_view artifact_id,
                          std::string_view name, std::string_view kind, std::string_view body) {
  ArtifactIndex* index = store.index();
  if (!index) return;
  auto added = artifact_index_add(*index, project_id, artifact_id, name, kind, body);
  if (!added) log::warn(kStoreLog, "indexing failed: " + added.error());
}

std::vector<ArtifactHit> store_search_artifacts(Store& store, std::string_view project_id, std::string_view query,
                                                std::uint64_t limit) {
  const ArtifactIndex* index = store.index();
  if (!index) return {};
  auto hits = artifact_index_search(*index, project_id, query, limit);
  return hits ? std::move(*hits) : std::vector<ArtifactHit>{};
}

}  // namespace qiv::store

#include "qiv/store/artifact_index.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/store/artifact_engine.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/store_log.hpp"

namespace qiv::store {
namespace {

// The engine's module, opened by the first index opened and kept loaded
// until the process ends; when it cannot be opened, every opening of an index
// fails with the loader's words. (qiv/os opens system libraries the same way,
// but the store sits below it.)
std::expected<const QivArtifactEngine*, std::string> load_index_engine() {
  // Local: the engine's names serve only the table it hands out.
  void* module = ::dlopen(QIV_ARTIFACT_ENGINE_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? why : QIV_ARTIFACT_ENGINE_MODULE ": cannot be opened");
  }
  auto* entry = reinterpret_cast<QivArtifactEngineEntry>(::dlsym(module, kArtifactEngineEntry));
  if (entry == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(why != nullptr ? why : QIV_ARTIFACT_ENGINE_MODULE ": no engine in it");
  }
  const QivArtifactEngine* engine = entry();
  if (engine == nullptr || engine->abi != kArtifactEngineAbi) {
    return std::unexpected(QIV_ARTIFACT_ENGINE_MODULE " was built for another version of the program");
  }
  return engine;
}

const std::expected<const QivArtifactEngine*, std::string>& index_engine() {
  static const std::expected<const QivArtifactEngine*, std::string> loaded = load_index_engine();
  return loaded;
}

QivText engine_text(std::string_view value) { return QivText{value.data(), value.size()}; }

// What the engine hands out goes back to it on every way out, a thrown
// bad_alloc's too: an index left open would hold its writer until the
// process ends, and every later opening would fail.
struct EngineClose {
  const QivArtifactEngine* engine;
  void operator()(QivArtifactEngineIndex* index) const { engine->close(index); }
};
struct EngineFreeHits {
  const QivArtifactEngine* engine;
  void operator()(QivArtifactEngineHits* hits) const { engine->free_hits(hits); }
};
struct EngineFreeText {
  const QivArtifactEngine* engine;
  void operator()(char* text) const { engine->free_text(text); }
};
using EngineIndexPtr = std::unique_ptr<QivArtifactEngineIndex, EngineClose>;

// The text of a failure the engine handed back, freed there.
std::string engine_failure(const QivArtifactEngine& engine, char* error) {
  const std::unique_ptr<char, EngineFreeText> owned(error, EngineFreeText{&engine});
  return error != nullptr ? error : "the index engine failed";
}

}  // namespace

class ArtifactIndex {
 public:
  ArtifactIndex(const QivArtifactEngine& engine, EngineIndexPtr index)
      : engine_(engine), index_(std::move(index)), writer_("artifact index writer", index_.get()) {}
  ArtifactIndex(const ArtifactIndex&) = delete;
  ArtifactIndex& operator=(const ArtifactIndex&) = delete;

  const QivArtifactEngine& engine() const { return engine_; }
  // For searches, which take no lock.
  const QivArtifactEngineIndex* reader() const { return index_.get(); }
  // Adds are one at a time.
  qiv::Guarded<QivArtifactEngineIndex*>& writer() { return writer_; }

 private:
  const QivArtifactEngine& engine_;
  EngineIndexPtr index_;  // closed after the writer that points into it
  qiv::Guarded<QivArtifactEngineIndex*> writer_;
};

void ArtifactIndexDeleter::operator()(ArtifactIndex* index) const { delete index; }

std::expected<ArtifactIndexPtr, std::string> store_index_open(const std::filesystem::path& folder) {
  // The index holds the words of every artifact: private like the store.
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error().message);
  const auto& loaded = index_engine();
  if (!loaded) return std::unexpected(loaded.error());
  const QivArtifactEngine* engine = *loaded;
  char* error = nullptr;
  EngineIndexPtr opened(engine->open(folder.c_str(), &error), EngineClose{engine});
  if (!opened) return std::unexpected(engine_failure(*engine, error));
  return ArtifactIndexPtr(new ArtifactIndex(*engine, std::move(opened)));
}

std::expected<std::uint64_t, std::string> artifact_index_add(ArtifactIndex& index, std::string_view project_id,
                                                             std::string_view artifact_id, std::string_view name,
                                                             std::string_view kind, std::string_view body) {
  char* error = nullptr;
  std::uint64_t id = 0;
  {
    auto writer = index.writer().lock();
    id = index.engine().add(*writer, engine_text(project_id), engine_text(artifact_id), engine_text(name),
                            engine_text(kind), engine_text(body), &error);
  }
  if (id == 0) return std::unexpected(engine_failure(index.engine(), error));
  return id;
}

std::expected<std::vector<ArtifactHit>, std::string> artifact_index_search(const ArtifactIndex& index,
                                                                           std::string_view project_id,
                                                                           std::string_view query,
                                                                           std::uint64_t limit) {
  std::vector<ArtifactHit> hits;
  limit = std::min(limit, kArtifactSearchMaxLimit);
  if (limit == 0) return hits;
  const QivArtifactEngine& engine = index.engine();
  char* error = nullptr;
  const std::unique_ptr<QivArtifactEngineHits, EngineFreeHits> found(
      engine.search(index.reader(), engine_text(project_id), engine_text(query), limit, &error),
      EngineFreeHits{&engine});
  if (!found) return std::unexpected(engine_failure(engine, error));
  hits.reserve(found->count);
  for (std::size_t i = 0; i < found->count; ++i) {
    const QivArtifactEngineHit& hit = found->hits[i];
    hits.push_back(ArtifactHit{std::string(hit.artifact_id.data, hit.artifact_id.size),
                               std::string(hit.name.data, hit.name.size), std::string(hit.kind.data, hit.kind.size),
                               hit.score});
  }
  return hits;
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

/*
 * Connects the engine's three content interfaces to the functions of the store. Each adapter class
 * holds a shared pointer to the store and passes calls on, so the store lives at least as long as
 * any service made from it. The factory functions return the adapters as pointers to the const
 * interface, and of_store bundles one of each over the same store.
 */
#include "qiv/runtime/engine/store_services.hpp"

#include <sys/stat.h>

#include <utility>

#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/artifact_index.hpp"
#include "qiv/store/blobs.hpp"
#include "qiv/store/publications.hpp"

namespace qiv::runtime {
namespace {

class StoreBlobs final : public BlobStore {
 public:
  explicit StoreBlobs(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  std::expected<std::string, store::StoreError> put(std::string_view bytes) const override {
    return store::store_write_blob(*store_, bytes);
  }
  // Gives nothing in three cases: the store yields no path for the name, the path cannot be
  // examined, or what lies there is not a regular file.
  std::optional<std::filesystem::path> find(std::string_view name) const override {
    auto path = store::store_blob_path(*store_, name);
    if (!path) return std::nullopt;
    // Only a regular file, never a link, counts as the blob.
    struct stat info {};
    // lstat examines a link itself where stat would follow it, so a link to a regular file fails
    // the S_ISREG test.
    if (::lstat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::move(*path);
  }
  std::expected<std::string, store::StoreError> read(std::string_view name) const override {
    return store::store_read_blob(*store_, name);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

class StoreTextIndex final : public ArtifactTextIndex {
 public:
  explicit StoreTextIndex(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  void add_artifact_text(std::string_view project, std::string_view artifact_id, std::string_view name,
                         std::string_view kind, std::string_view text) const override {
    store::store_index_artifact(*store_, project, artifact_id, name, kind, text);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

class StorePublications final : public PublicationReader {
 public:
  explicit StorePublications(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  // Keeps three outcomes apart: a failed read is an error, a read that finds no record is a
  // success holding an empty optional, and a found record yields its invocation.
  std::expected<std::optional<Invocation>, store::StoreError> publication(
      std::string_view project, std::string_view invocation_id) const override {
    auto read = store::store_published_invocation_read(*store_, project, invocation_id);
    if (!read) return std::unexpected(std::move(read).error());
    if (!*read) return std::optional<Invocation>();
    // Only the invocation is passed on; it is moved out because the record read here is local and
    // ends with the call.
    return std::optional<Invocation>(std::move((*read)->invocation));
  }

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace

std::shared_ptr<const BlobStore> store_blob_store(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreBlobs>(std::move(store));
}

std::shared_ptr<const ArtifactTextIndex> store_text_index(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreTextIndex>(std::move(store));
}

std::shared_ptr<const PublicationReader> store_publication_reader(std::shared_ptr<store::Store> store) {
  return std::make_shared<StorePublications>(std::move(store));
}

EngineServices EngineServices::of_store(const std::shared_ptr<store::Store>& store) {
  // Each call copies the shared pointer, so the three services share one store and the caller
  // keeps its own hold on it.
  return EngineServices{store_blob_store(store), store_text_index(store), store_publication_reader(store)};
}

}  // namespace qiv::runtime

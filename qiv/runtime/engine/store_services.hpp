// The store's content services the engine relies on beside its tables: the
// content-addressed blob folder, the full-text index of artifacts, and the
// read of a call's published record. The engine is given them when it is
// built (EngineServices); each is an interface so that the store's own
// implementations plug in as they are, and tests can count what reaches
// them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/records/invocation.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime {

// The blob folder (`objects` under the store root), as every call's
// context hands it to tools.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Keeps the bytes under their content address (the BLAKE3 hex of the
  // bytes) and returns that address, which is the id of an artifact made
  // from them.
  [[nodiscard]] virtual std::expected<std::string, store::StoreError> put(std::string_view bytes) const = 0;
  // The file of the blob of that name, when it exists. The name may come
  // from a model's input: anything but a content address finds nothing.
  virtual std::optional<std::filesystem::path> find(std::string_view name) const = 0;
  // The bytes of the blob of that name, checked against its address, with
  // no size limit; the name may come from a model's input as for find.
  [[nodiscard]] virtual std::expected<std::string, store::StoreError> read(std::string_view name) const = 0;
};

// The full-text index of artifacts. Adding never fails the caller: the index
// logs its own failures.
class ArtifactTextIndex {
 public:
  virtual ~ArtifactTextIndex() = default;
  virtual void add_artifact_text(std::string_view project, std::string_view artifact_id, std::string_view name,
                                 std::string_view kind, std::string_view text) const = 0;
};

// Reads the record a tool published for its call together with its own
// changes (in one store transaction): none while nothing is committed.
class PublicationReader {
 public:
  virtual ~PublicationReader() = default;
  [[nodiscard]] virtual std::expected<std::optional<Invocation>, store::StoreError> publication(
      std::string_view project, std::string_view invocation_id) const = 0;
};

// The store's own implementations, over its blob folder, its full-text index
// and its publication read (each holds the store).
std::shared_ptr<const BlobStore> store_blob_store(std::shared_ptr<store::Store> store);
std::shared_ptr<const ArtifactTextIndex> store_text_index(std::shared_ptr<store::Store> store);
std::shared_ptr<const PublicationReader> store_publication_reader(std::shared_ptr<store::Store> store);

}  // namespace qiv::runtime

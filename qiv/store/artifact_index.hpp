// The full-text index of artifacts: an aid for finding a stored artifact
// again by words of its content or name, kept in the folder `index` of the
// store root. The index is never the record: when it cannot be opened or
// written the store carries on without it and searches come back empty.
//
//   store_index_artifact(store, project, artifact.id, artifact.name, "text", body);  // never fails
//   auto hits = store_search_artifacts(store, project, "openssl build", 10);        // never fails
//
// One document per indexing (an artifact indexed twice is found twice;
// nothing is ever removed) with five fields:
//   project_id, artifact_id, kind  whole values, matched exactly (boolean terms)
//   name, body                     words, lower-cased, with positions; no stemming
// Only project_id, artifact_id, name and kind are stored for the hits.
//
// Queries use the engine's query language: words (every word required),
// "phrases", AND/OR/NOT between terms, and the fields `name:`, `body:`,
// `project_id:`, `artifact_id:` and `kind:` (`artifact_id:A-1`; a value with
// blanks in double quotes). A query the language refuses gives no hits. The
// search ranks the best 4 × limit documents of all projects and keeps those of
// the project asked for, so it may return fewer than `limit` hits when other
// projects hold many strong matches. A limit of 0 gives no hits; larger
// limits are capped at kArtifactSearchMaxLimit.
//
// One writer per index folder: a second opening of a folder whose writer is
// held (by this process or another) fails. Every add is committed at once,
// under the index's own lock; each search opens a fresh reader, so it sees
// every commit made before it and takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/store/limits.hpp"

namespace qiv::store {

class Store;

struct ArtifactHit {
  std::string artifact_id;
  std::string name;
  std::string kind;
  float score = 0;  // the engine's relevance
};

class ArtifactIndex;

struct ArtifactIndexDeleter {
  void operator()(ArtifactIndex* index) const;
};
using ArtifactIndexPtr = std::unique_ptr<ArtifactIndex, ArtifactIndexDeleter>;

// Opens (creating the folder and the index when missing) the index in
// `folder`. Fails with the engine's text when the folder cannot be made, its
// writer is held, or it holds an index of another schema, and with the
// loader's when the engine's module cannot be opened (artifact_engine.hpp:
// the engine is loaded at the first index opened, not at every start).
[[nodiscard]] std::expected<ArtifactIndexPtr, std::string> store_index_open(const std::filesystem::path& folder);

// Adds and commits one document; returns its document number.
[[nodiscard]] std::expected<std::uint64_t, std::string> artifact_index_add(ArtifactIndex& index,
                                                                         std::string_view project_id,
                                                                         std::string_view artifact_id,
                                                                         std::string_view name, std::string_view kind,
                                                                         std::string_view body);

// The project's hits, best first; a refused query gives no hits, an engine
// failure its text.
[[nodiscard]] std::expected<std::vector<ArtifactHit>, std::string> artifact_index_search(
    const ArtifactIndex& index, std::string_view project_id, std::string_view query, std::uint64_t limit);

// The store's operations: without an index they do nothing (no hits).
// Indexing failures are logged ("indexing failed: ", target qiv_store) and
// never reach the caller; search failures give no hits.
void store_index_artifact(Store& store, std::string_view project_id, std::string_view artifact_id,
                          std::string_view name, std::string_view kind, std::string_view body);
std::vector<ArtifactHit> store_search_artifacts(Store& store, std::string_view project_id, std::string_view query,
                                                std::uint64_t limit);

}  // namespace qiv::store

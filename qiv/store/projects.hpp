// Projects, their artifacts and their checkpoint, each operation one
// self-contained call under the store's lock.
//
// A project is the unit everything else hangs on; projects form a tree
// through an optional `parent`. The store enforces one rule itself, in the
// same statement that writes: two top-level projects (without parent) may
// not share a name (compared byte for byte, so letter case counts). A child
// may take any name, and re-saving a top-level project whose own row already
// holds its name and no parent always succeeds.
//
//   auto project = qiv::Project::make("Personal", "");
//   QIV_TRY(store_project_put(store, project));          // or ProjectNameConflict
//   QIV_TRY(store_artifact_put(store, project.id, artifact));
//   auto found = QIV_TRY(store_artifact_find(store, project.id, "notes.md"));
//
// An artifact is the record of one stored piece of content (its bytes live in
// the blob folder); a put replaces the artifact of the same project and id
// whole. A checkpoint is any JSON value; a project keeps one, the last put.
//
// Rows keep the record's JSON text and the record's `created_at` as the
// store's time text (RFC 3339 in UTC, fraction only when not zero); listings
// order by that text, newest first. Note that within one second a time with
// a fraction sorts before the whole second. A row whose text does not read as
// its record is a Json error, and a listing with such a row fails whole.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {

// ---- Projects ----

[[nodiscard]] std::expected<std::optional<Project>, StoreError> store_project_get(Store& store, std::string_view id);

// Writes the project whole (its workspace and parent may change). A
// top-level project whose name another top-level project holds is refused
// with ProjectNameConflict and nothing is written.
[[nodiscard]] std::expected<void, StoreError> store_project_put(Store& store, const Project& project);

// All projects, newest `created_at` first.
[[nodiscard]] std::expected<std::vector<Project>, StoreError> store_project_list(Store& store);

// The project a person names: the newest project whose name is exactly
// `text` or whose id begins with it (both tests on each project before the
// next, so a newer id-prefix match wins over an older name match). The empty
// text matches the newest project. None when nothing matches; the caller may
// then make a project of that name.
[[nodiscard]] std::expected<std::optional<Project>, StoreError> store_project_find(Store& store, std::string_view text);

// Every project store_project_find chooses among, newest `created_at` first:
// those whose name is exactly `text` or whose id begins with it (all of them
// for the empty text). Found through the index of names and the ids' order,
// so only those rows are read; a row that is not JSON has no name to match.
[[nodiscard]] std::expected<std::vector<Project>, StoreError> store_projects_named(Store& store, std::string_view text);

// ---- Artifacts ----

[[nodiscard]] std::expected<std::optional<Artifact>, StoreError> store_artifact_get(Store& store, std::string_view project_id,
                                                                      std::string_view artifact_id);

// Writes the artifact, replacing one of the same project and id.
[[nodiscard]] std::expected<void, StoreError> store_artifact_put(Store& store, std::string_view project_id,
                                                   const Artifact& artifact);

// The project's artifacts, newest first.
[[nodiscard]] std::expected<std::vector<Artifact>, StoreError> store_artifact_list(Store& store, std::string_view project_id);

// The project's `limit` newest artifacts, newest first, and how many it has
// in all: what a turn's project summary shows, read without decoding the
// rest.
struct ArtifactsNewest {
  std::vector<Artifact> newest;
  std::uint64_t total = 0;
};
[[nodiscard]] std::expected<ArtifactsNewest, StoreError> store_artifacts_newest(Store& store,
                                                                              std::string_view project_id,
                                                                              std::uint64_t limit);

// The newest artifact of the project whose id is `key`, whose id begins with
// `key` or whose name is `key`; an exact id has no precedence over a newer
// prefix or name match. The empty key matches every artifact.
[[nodiscard]] std::expected<std::optional<Artifact>, StoreError> store_artifact_find(Store& store, std::string_view project_id,
                                                                       std::string_view key);

// ---- Checkpoints ----

// Replaces the project's checkpoint. There is no read of checkpoints.
[[nodiscard]] std::expected<void, StoreError> store_put_checkpoint(Store& store, std::string_view project_id,
                                                     const Json& checkpoint);

namespace detail {

// A record's own time as the store's time text, in UTC; "" when it cannot
// be written so.
std::string record_time_text(const Timestamp& time);

// What an artifact's row holds besides its project and id; shared with the
// transaction's artifact writer so both write a row alike. `kind` is the
// kind's name, or "blob" for a kind of its own (its JSON keeps the real kind).
struct ArtifactRow {
  std::string kind;
  std::string created_at;
  std::string json;
};
[[nodiscard]] std::expected<ArtifactRow, StoreError> artifact_row(const Artifact& artifact);

[[nodiscard]] std::expected<Artifact, StoreError> read_artifact(std::string_view text);
[[nodiscard]] std::expected<Project, StoreError> read_project(std::string_view text);
[[nodiscard]] std::expected<std::string, StoreError> project_text(const Project& project);

}  // namespace detail

}  // namespace qiv::store

// Versions of project files kept as artifacts and put back. Before a file is
// overwritten on the person's behalf (a restore, the person's own Save or
// Replace in the page) its current bytes become an artifact of
// the project whose meta holds {"path": <project path>, "before": true}, and
// so do the bytes the person's own Save or Replace leaves; any
// artifact with a meta `path` can later be restored onto that path, which
// keeps the content it replaces first, so a restore is undone by restoring
// its `undo`. Every file is opened beneath the working folder: a link that
// leads out is refused, never read or written through, and the target is
// replaced whole or not at all.
//
//   auto undo = keep_file_version(store, "p1", folder, "notes/a.md");   // none: no such file
//   auto restored = restore_file_version(store, "p1", folder, artifact_id);
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/store/store.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

struct Restored {
  std::string path;
  std::optional<std::string> undo;  // the kept previous content; none when there was no file
};

// Keeps the file's current bytes as a new artifact and answers its id; none
// when there is no file at the path.
[[nodiscard]] std::expected<std::optional<std::string>, UiError> keep_file_version(
    store::Store& store, std::string_view project, const std::filesystem::path& folder, std::string_view path);

// Around the person's own write, before it (the text it replaces) and after
// it (the text it left, so the file's versions list the change just saved):
// keeps the file's current bytes as keep_file_version does, unless the
// project already holds them as an artifact (an agent's write or an earlier
// version kept them), which is answered as it is. None when there is no
// file at the path.
[[nodiscard]] std::expected<std::optional<std::string>, UiError> keep_version_of_person_write(
    store::Store& store, std::string_view project, const std::filesystem::path& folder, std::string_view path);

// Puts the artifact's bytes back at the project path its meta records:
// "artifact not found: {id}", "io: {name} is not a file of the project", the
// path and file refusals after "io: ", the store's own errors.
[[nodiscard]] std::expected<Restored, UiError> restore_file_version(store::Store& store, std::string_view project,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view artifact_id);

}  // namespace qiv::ui

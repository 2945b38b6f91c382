// Uploads: files that reach this computer in parts, each upload a folder of
// its own under "uploads" in the store root, then moved into a project's
// folder. A repeated or resumed part is safe: a part already on disk is
// skipped and one that would leave a gap is refused.
//
//   auto wrote = upload_write_parts(root, "a1-B2-c3", parts);   // {"written": n}
//   auto moved = upload_move_into_project(root, "a1-B2-c3", workspace);
//   // {"added": ["b.txt", "notes 2.txt"], "as": {"b.txt": "b.txt", "notes.txt": "notes 2.txt"}}
//
// Moves into a project never replace anything: an entry goes in under a free
// name ("notes 2.txt", ".env 2", "archive.tar 2.gz") by a rename that refuses
// to overwrite, so a file made there meanwhile makes the move take the next
// number instead of losing that file. Moves take one process-wide lock;
// sending parts and cancelling do not. Errors are the texts the caller
// answers with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::ui {

using UploadResult = std::expected<Json, UiError>;

// root/uploads/<id>, or "an upload id is 8 to 64 letters, digits or `-`".
[[nodiscard]] std::expected<std::filesystem::path, UiError> upload_dir(const std::filesystem::path& root,
                                                                     std::string_view id);

// {"written": decoded bytes of every part, skipped ones included}.
[[nodiscard]] UploadResult upload_write_parts(const std::filesystem::path& root, std::string_view id,
                                              const Json& parts);

// {"added": [new names], "as": {upload name: new name}}; a move answered
// before (its marker still there) is answered again.
[[nodiscard]] UploadResult upload_move_into_project(const std::filesystem::path& root, std::string_view id,
                                                    const std::filesystem::path& project_folder,
                                                    std::stop_token stop = {});

// Makes the upload a new project of that name (trimmed; a taken name gets
// " 2", " 3", ...): the folder becomes the project's folder under
// "workspaces", renamed back when the store refuses the project.
// {"id": ..., "name": ...}.
[[nodiscard]] UploadResult upload_finish(const std::filesystem::path& root, store::Store& store, std::string_view id,
                                         std::string_view name, std::stop_token stop = {});

// {}; an upload that does not exist is no error.
[[nodiscard]] UploadResult upload_remove(const std::filesystem::path& root, std::string_view id);

// Tests only: runs with the chosen target path after a name is chosen and
// before the entry is renamed to it.
void set_upload_rename_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace qiv::ui

// Folders for projects made without one: a project's name as a folder name
// that every system accepts (the strictest rules, so a folder made here can
// be copied anywhere), the person's Documents folder, and moving what a
// working folder holds into a new one, all or nothing.
//
//   auto target = *documents_folder() / "QIV" / project_folder_name("Tax 2025");
//   auto holder = QIV_TRY(move_folder_contents(working, target));   // target, or working when nothing moved
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qiv/core/owned_file.hpp"

namespace qiv::app {

// The message of the first rule the name breaks, or none: "a name is
// needed", "names cannot hold < > : \" / \\ | ? * or control characters",
// "names cannot end with a dot or a space", "that name is reserved by
// Windows".
std::optional<std::string> windows_name_problem(std::string_view name);

// Trimmed, each forbidden character as "-", trailing dots and spaces
// removed, "untitled" when nothing is left, "_" before a reserved name.
std::string safe_file_name(std::string_view text);

// safe_file_name of the name trimmed of white space and dots; "My project"
// for "untitled" and "default".
std::string project_folder_name(std::string_view project_name);

// Reads an environment variable (none: unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env_lookup();

// The XDG documents folder (XDG_DOCUMENTS_DIR, else the user-dirs.dirs file
// of the configuration folder), else $HOME/Documents; none without a home.
std::optional<std::filesystem::path> documents_folder(const EnvLookup& env = process_env_lookup());

// Moves every entry of `old_folder` into `new_folder` (created with its
// missing parents, each 0700 as the person's own; failing that is the only
// error). When a name is already taken there, or a rename fails (the moved
// entries go back), nothing stays moved and the answer is `old_folder`; else
// `new_folder`.
[[nodiscard]] std::expected<std::filesystem::path, FileError> move_folder_contents(
    const std::filesystem::path& old_folder, const std::filesystem::path& new_folder);

}  // namespace qiv::app

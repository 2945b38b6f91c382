// The checks every path of a project copy passes before it is scanned,
// packed, written or deleted. A pack comes from another computer: its paths
// and link targets are outside input, so nothing is written through a link,
// nothing leaves the folder, and `.git` (whose hooks and settings start
// programs) is taken only into a copy that has none yet.
//
// Each check answers none when the path passes, else the reason sentence
// that lands in the apply's `refused` list.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "qiv/core/unique_fd.hpp"

namespace qiv::ui {

inline constexpr std::string_view kGitOnlyFirst = "`.git` is taken only with the first copy";
inline constexpr std::string_view kGitInside = "a `.git` folder inside the project is not taken";
inline constexpr std::string_view kLinkOutside = "the link points outside the project";
// The folder at the top of a project where a pack is staged before it is
// applied; no listing shows it and no copied path goes into it.
inline constexpr std::string_view kCopyStageFolder = ".qiv-copy-stage";

// Relative, '/'-separated, no `..`, `.` or empty component, no backslash,
// control character or white space at either end, not in the stage folder.
std::optional<std::string> check_copy_path(std::string_view path);

// Each proper prefix of the path, looked at without following it, must be a
// folder or missing. The walk descends through descriptors opened without
// following links, so a parent swapped for a link between two looks is
// refused, never followed.
std::optional<std::string> check_parents_are_folders(const std::filesystem::path& folder, std::string_view path);

// The absolute target inside the folder, or the reason it is refused.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_copy_target(
    const std::filesystem::path& folder, std::string_view path, bool allow_git);

// A link at `path` whose target, read from the link's own folder, stays
// inside the project.
std::optional<std::string> check_link_target(const std::filesystem::path& folder, std::string_view path,
                                             std::string_view target);

// The target of the link at `path` below the descriptor `dir`, whose
// lstat gave `size`; the errno when it cannot be read.
[[nodiscard]] std::expected<std::string, int> read_copy_link(int dir, const std::string& path, long size);

// True for `.git` in any case of its letters: a folder that a file system
// ignoring case, or a checkout onto one, takes for the repository.
bool copy_name_is_git(std::string_view name);
// True when a component of the path is `.git`, in any case.
bool copy_path_has_git(std::string_view path);

}  // namespace qiv::ui

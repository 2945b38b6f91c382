// Packs: the tar archives (GNU headers, long names in GNU long-name records)
// that carry a project's files and deletions to another computer. The
// marker `.qiv-copy.json` {"deleted", "version"} comes first, so a reader
// knows at once whether a file is a project copy at all.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "qiv/ui/copy/copy_records.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

inline constexpr std::string_view kCopyMarker = ".qiv-copy.json";

// Writes the marker, the listed files and links in list order, and with
// `with_git` the whole `.git` folder, into `output` (created or truncated).
// A listed path that is gone, a folder or under a parent that is no folder
// is passed over; one with a `.git` component or that fails the path check
// stops the pack.
[[nodiscard]] std::expected<void, UiError> build_copy_pack(const std::filesystem::path& folder,
                                                           std::span<const std::string> paths,
                                                           std::span<const std::string> deleted, bool with_git,
                                                           const std::filesystem::path& output);

// Called with a relative path before a present file is replaced by other
// content or removed, so that its version here can be restored; an error's
// text refuses the entry.
using CopyKeepHook = std::function<std::expected<void, std::string>(const std::string& path)>;

// Unpacks a pack into the folder: per-entry problems land in `refused` and
// the apply goes on; a broken archive or marker stops it, keeping what was
// applied. Files arrive through a temporary file renamed over the target.
[[nodiscard]] std::expected<Applied, UiError> apply_copy_pack(const std::filesystem::path& folder,
                                                              const std::filesystem::path& pack, bool allow_git,
                                                              const CopyKeepHook& keep);

// Deleted (true), nothing there (false), or the reason it stays. Folders
// emptied by the delete go too, up to the project folder itself.
[[nodiscard]] std::expected<bool, std::string> delete_copied_path(const std::filesystem::path& folder,
                                                                  std::string_view path, const CopyKeepHook& keep);

}  // namespace qiv::ui

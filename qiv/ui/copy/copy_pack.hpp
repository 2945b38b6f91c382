// Packs: the tar archives (GNU headers, long names in GNU long-name records)
// that carry a project's files and deletions to another computer. The
// marker `.qiv-copy.json` {"deleted", "version"} comes first, so a reader
// knows at once whether a file is a project copy at all.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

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

}  // namespace qiv::ui

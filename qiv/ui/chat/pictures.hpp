// Where the pictures of a message may come from: files inside the chat's
// project folder only. A caller names them; without this check an absolute
// name, "..", or a link inside the folder would hand any readable file to a
// model service.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

// The string items of `images` (other items skipped; not an array: none).
std::vector<std::string> picture_names(const Json& images);

// Each name resolved beneath `folder` (relative names from it), links
// followed: the canonical paths, in order, or "`<name>` is outside the
// project folder" for the first that leaves it.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, UiError> resolve_picture_paths(
    const std::filesystem::path& folder, const std::vector<std::string>& names);

// Reads the named pictures of the project folder: each a regular file of at
// most 3.5 MB holding a PNG, GIF, JPEG or WebP image, all of them together at
// most 20 MB. The first that is outside the folder, cannot be read or is no
// such image is the error.
[[nodiscard]] std::expected<std::vector<TurnPicture>, UiError> read_pictures(const std::filesystem::path& folder,
                                                                             const std::vector<std::string>& names);

}  // namespace qiv::ui

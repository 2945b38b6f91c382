// Where the pictures of a message may come from: files inside the chat's
// project folder only. A caller names them; without this check an absolute
// name, "..", or a link inside the folder leading out would hand any readable
// file to a model service.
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

// Reads the named pictures of the project folder with the files module's
// loader of a message's pictures (its limits and refusals); each keeps its
// name as sent.
[[nodiscard]] std::expected<std::vector<TurnPicture>, UiError> read_pictures(const std::filesystem::path& folder,
                                                                             const std::vector<std::string>& names);

}  // namespace qiv::ui

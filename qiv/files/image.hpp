// Pictures: recognised from their leading bytes (never their extension),
// with the width and height PNG, JPEG and GIF headers tell. No picture is
// decoded.
#pragma once

#include <string_view>

#include "qiv/files/file_kinds.hpp"

namespace qiv::files {

// PNG, JPEG, GIF, WebP or SVG ("<svg" within the first 4,096 bytes);
// anything else is Unreadable "not an image QIV shows".
[[nodiscard]] FileResult<ImageContent> image_read(std::string_view bytes);

}  // namespace qiv::files

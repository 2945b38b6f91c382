// Pictures: recognised from their leading bytes (never their extension),
// with the width and height PNG, JPEG and GIF headers tell. No picture is
// decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/file_kinds.hpp"
#include "qiv/files/limits.hpp"

namespace qiv::files {

// PNG, JPEG, GIF, WebP or SVG ("<svg" within the first 4,096 bytes);
// anything else is Unreadable "not an image QIV shows".
[[nodiscard]] FileResult<ImageContent> image_read(std::string_view bytes);

// A picture of the project sent with a message.
struct MessagePicture {
  std::string path;  // as the caller gave it
  std::string media_type;
  std::string bytes;
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};

// Up to 8 PNG, JPEG, GIF or WebP pictures of the project, each at most
// 3,500,000 bytes and 20,000,000 together; the first refusal discards all.
[[nodiscard]] FileResult<std::vector<MessagePicture>> message_pictures_load(const std::filesystem::path& root,
                                                                            const std::vector<std::string>& paths);

}  // namespace qiv::files

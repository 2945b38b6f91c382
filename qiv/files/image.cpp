/*
 * Recognises a picture from its leading bytes, and loads the project pictures that go with a
 * message. image_read tries the signatures in turn and returns at the first match; truncated PNG,
 * JPEG or GIF data still gets its media type, just without a size. message_pictures_load settles
 * what it can from the count and the path before reading, then lets image_read judge the bytes.
 * Its byte total runs across the whole list, so whether a picture is accepted can depend on those
 * before it.
 */
#include "qiv/files/image.hpp"

#include <fmt/format.h>

#include "qiv/core/digest.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/project_paths.hpp"

namespace qiv::files {

namespace {

// The caller must have checked that at + 1 is inside the data, since operator[] does not. The
// casts through unsigned char stop a byte of 0x80 or more from being sign-extended where char is
// signed: 02 80 gives 2 * 256 + 128 = 640.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) | static_cast<unsigned char>(b[at]);
}

// C4, C8 and CC lie in the same range but are not frame headers, so reading a size from them would
// give nonsense.
bool is_start_of_frame(unsigned char m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

}  // namespace

FileResult<ImageContent> image_read(std::string_view b) {
  ImageContent out;
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) {
    out.media_type = "image/png";
    // The width takes bytes 16 to 19 and the height 20 to 23, hence the 24 bytes needed.
    if (b.size() >= 24 && b.substr(12, 4) == "IHDR") {
      out.width = be32(b, 16);
      out.height = be32(b, 20);
    }
    return out;
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") {
    out.media_type = "image/jpeg";
    if (b.size() > 11) {
      std::size_t p = 2;
      // Every read below stays inside the data: p + 9 < size is checked
      // before each step.
      while (static_cast<unsigned char>(b[p]) == 0xFF) {
        const auto m = static_cast<unsigned char>(b[p + 1]);
        if (is_start_of_frame(m)) {
          // A frame header holds its height before its width, after the marker, a two-byte length
          // and one byte of precision.
          out.height = be16(b, p + 5);
          out.width = be16(b, p + 7);
          break;
        }
        // The segment length counts its own two bytes but not the marker's, hence the + 2: a
        // 16-byte segment at 2 leads to 20. Even a length of 0 moves p forward, so the loop ends.
        p += be16(b, p + 2) + 2;
        if (p + 9 >= b.size()) break;
      }
    }
    return out;
  }
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") {
    out.media_type = "image/gif";
    if (b.size() >= 10) {
      out.width = le16(b, 6);
      out.height = le16(b, 8);
    }
    return out;
  }
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    out.media_type = "image/webp";
    return out;
  }
  // The search is case-sensitive, and the whole tag must fall inside the window.
  if (utf8::decode_lossy(b.substr(0, 4096)).find("<svg") != std::string::npos) {
    out.media_type = "image/svg+xml";
    return out;
  }
  return std::unexpected(FileError::unreadable("not an image QIV shows"));
}

FileResult<std::vector<MessagePicture>> message_pictures_load(const std::filesystem::path& root,
                                                             const std::vector<std::string>& paths) {
  if (paths.size() > kMessagePictureCount) {
    return std::unexpected(
        FileError::refused("at most " + std::to_string(kMessagePictureCount) + " images go with one message"));
  }
  std::vector<MessagePicture> out;
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    const ResolvedPath at = QIV_TRY(resolve_project_path(root, path));
    const auto not_a_picture = FileError::refused(path + " is not a PNG, JPEG, GIF or WebP image");
    if (model_type_for_path(path) || kind_of_path(path) != FileKind::Image) return std::unexpected(not_a_picture);
    // One byte more than the limit is enough to tell a picture of exactly 3,500,000 bytes from a
    // larger one without reading the rest.
    std::string bytes = QIV_TRY(read_file_prefix(at, path, kMessagePictureBytes + 1));
    if (bytes.size() > kMessagePictureBytes) {
      return std::unexpected(FileError::refused(
          fmt::format("{} is larger than {} MB; make it smaller", path, kMessagePictureBytes / 1e6)));
    }
    total += bytes.size();
    if (total > kMessagePicturesTotal) {
      return std::unexpected(FileError::refused(
          fmt::format("the images are larger than {} MB together; send fewer", kMessagePicturesTotal / 1'000'000)));
    }
    const ImageContent image = QIV_TRY(image_read(bytes));
    // image_read accepts SVG but a message does not; testing the bytes also catches an SVG under
    // another image extension.
    if (image.media_type == "image/svg+xml") return std::unexpected(not_a_picture);
    MessagePicture picture;
    picture.path = path;
    picture.media_type = image.media_type;
    picture.sha256 = sha256_hex(bytes);
    // The digest and the size must be taken before the bytes are moved away.
    picture.size = bytes.size();
    picture.bytes = std::move(bytes);
    out.push_back(std::move(picture));
  }
  return out;
}

}  // namespace qiv::files

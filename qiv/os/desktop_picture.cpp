// Window pictures: box-filtered down to the size asked for and written as an
// RGB PNG in memory through libpng.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

#include "qiv/os/desktop_access.hpp"

namespace qiv::os {
namespace {

struct PngSink {
  std::vector<std::uint8_t>* out;
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Only plain data lives in this frame: libpng's errors come back by longjmp.
bool write_png(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height,
               std::vector<std::uint8_t>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  PngSink sink{out};
  png_set_write_fn(png, &sink, append_bytes, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Screens are mostly flat colour: fast compression loses little.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rgb[static_cast<std::size_t>(y) * width * 3]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<EncodedPicture, std::string> encode_scaled_png(const std::vector<std::uint32_t>& pixels,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t longest_side) {
  if (width == 0 || height == 0) return std::unexpected("the window has no area to picture");
  if (pixels.size() != static_cast<std::size_t>(width) * height) {
    return std::unexpected("the picture's pixels do not fill its size");
  }
  const std::uint32_t longest = std::max(width, height);
  const double scale = longest_side > 0 && longest > longest_side ? static_cast<double>(longest_side) / longest : 1.0;
  const auto out_w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(width * scale)));
  const auto out_h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(height * scale)));
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(out_w) * out_h * 3);
  for (std::uint32_t oy = 0; oy < out_h; ++oy) {
    // The source rows and columns this output pixel covers (at least one).
    const std::uint32_t y0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(oy) * height / out_h);
    const std::uint32_t y1 =
        std::max(y0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(oy + 1) * height / out_h));
    for (std::uint32_t ox = 0; ox < out_w; ++ox) {
      const std::uint32_t x0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ox) * width / out_w);
      const std::uint32_t x1 =
          std::max(x0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(ox + 1) * width / out_w));
      std::uint64_t r = 0, g = 0, b = 0, n = 0;
      for (std::uint32_t y = y0; y < y1 && y < height; ++y) {
        for (std::uint32_t x = x0; x < x1 && x < width; ++x) {
          const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
          r += (p >> 16) & 0xff;
          g += (p >> 8) & 0xff;
          b += p & 0xff;
          ++n;
        }
      }
      auto* o = &rgb[(static_cast<std::size_t>(oy) * out_w + ox) * 3];
      o[0] = static_cast<std::uint8_t>(r / n);
      o[1] = static_cast<std::uint8_t>(g / n);
      o[2] = static_cast<std::uint8_t>(b / n);
    }
  }
  EncodedPicture picture;
  picture.width = out_w;
  picture.height = out_h;
  if (!write_png(rgb, out_w, out_h, &picture.png)) return std::unexpected("the window's picture could not be encoded");
  return picture;
}

}  // namespace qiv::os

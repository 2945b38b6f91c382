/*
 * Turns a prompt into a picture on disk: the model's answer is checked byte by byte and then
 * decoded in full before anything is written. The decoder runs libpng on a memory budget and
 * reports a verdict, which the check turns into a reason and the tool into an error. A picture
 * that passes is written to a temporary file in the project's folder and moved to the first free
 * name, so a half-written file never has a final name. The calls share no mutable state of their
 * own; the folder is where they meet, and the move settles who gets a name.
 */
#include "qiv/sdk/image_tool.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qiv/core/owned_file.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::sdk {
namespace {

constexpr std::string_view kAction = "image.generate";
// The chunk carries no data, so its bytes are the same in each PNG and the file's tail can be
// compared with them as a whole.
constexpr std::uint8_t kEmptyIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// The reader's memory: every block libpng asks for is counted, with its size
// kept in front of it, and refused once the budget would be passed.
struct PngMemory {
  // Bytes handed out and not yet freed, block heads included.
  std::size_t used = 0;
};
// The head is as large as the strictest alignment, so the pointer behind it is aligned as well as
// malloc's own. The size must fit in it.
constexpr std::size_t kBlockHead = alignof(std::max_align_t);

// Returning null is how the budget is enforced: libpng treats it as running out of memory, and
// where it cannot go on it raises an error that ends in on_error.
png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png));
  // The size is held against the budget first, so that the sum after it cannot wrap around for a
  // huge request.
  if (memory == nullptr || size > kMaxImageReaderBytes - kBlockHead ||
      memory->used + size + kBlockHead > kMaxImageReaderBytes) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHead));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  memory->used += size + kBlockHead;
  return block + kBlockHead;
}

// Takes back exactly what counted_malloc added, reading the size from the head. It must be given
// just pointers from counted_malloc, as it steps back kBlockHead bytes to find the block to free.
void counted_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHead;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (auto* memory = static_cast<PngMemory*>(png_get_mem_ptr(png))) memory->used -= size + kBlockHead;
  std::free(block);
}

// Plain data only: the decoder below longjmps across it.
struct PngInput {
  const std::uint8_t* bytes;
  std::size_t size;
  // The read position. It never passes size, which keeps the subtraction in read_input from
  // wrapping.
  std::size_t at;
  // libpng warned that a side is zero or past the user limit: the header's
  // refusal is about the dimensions.
  bool side_refused;
};

void read_input(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs just when enough bytes are left.
  if (length > input->size - input->at) png_error(png, "the PNG ends early");
  std::memcpy(out, input->bytes + input->at, length);
  input->at += length;
}

// libpng requires that an error handler never returns. The message is dropped, since decode_png
// tells failures apart by the stage it had reached.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// libpng warns about a bad side before it raises its general header error, so the flag is already
// set when the jump lands. The error pointer is the PngInput given at creation. Other warnings are
// ignored.
void on_warning(png_structp png, png_const_charp message) {
  const std::string_view text(message);
  if (text.find("is zero in IHDR") != std::string_view::npos ||
      text.find("exceeds user limit in IHDR") != std::string_view::npos) {
    static_cast<PngInput*>(png_get_error_ptr(png))->side_refused = true;
  }
}

enum class PngVerdict { ok, container, dimensions, pixels, size, data, memory };

// The header and every row, through libpng within its limits. Only plain
// data lives in this frame: libpng's errors come back by longjmp.
PngVerdict decode_png(PngInput* input, PngSize* size) {
  PngMemory memory;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, input, on_error, on_warning, &memory,
                                             counted_malloc, counted_free);
  if (png == nullptr) return PngVerdict::memory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PngVerdict::memory;
  }
  // Both this and `failing` change after setjmp and are read after the jump. Without volatile
  // their values would be indeterminate there.
  png_bytep volatile row = nullptr;
  volatile PngVerdict failing = PngVerdict::container;
  if (setjmp(png_jmpbuf(png))) {
    // Frees the row buffer when the jump came while rows were being read; it has to go before the
    // structure that owns the allocator.
    if (row != nullptr) png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    // A refused allocation inside libpng also lands here and is reported as the stage it happened
    // in, not as memory.
    if (failing == PngVerdict::container && input->side_refused) return PngVerdict::dimensions;
    return failing;
  }
  // The limits must be set before png_read_info, which is where the header is judged against them.
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(png, kMaxImageReaderBytes);
  png_set_read_fn(png, input, read_input);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  PngVerdict verdict = PngVerdict::ok;
  // Computed for the overflow test alone; no buffer of this size is allocated.
  std::size_t total = 0;
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
    verdict = PngVerdict::dimensions;
  } else if (static_cast<std::uint64_t>(width) * height > kMaxImagePixels) {
    verdict = PngVerdict::pixels;
  } else if (png_get_rowbytes(png, info) == 0 ||
             __builtin_mul_overflow(static_cast<std::size_t>(png_get_rowbytes(png, info)),
                                    static_cast<std::size_t>(height), &total)) {
    verdict = PngVerdict::size;
  }
  if (verdict != PngVerdict::ok) {
    png_destroy_read_struct(&png, &info, nullptr);
    return verdict;
  }
  // The header has been accepted, so errors from here on concern the picture's data.
  failing = PngVerdict::data;
  // Gives 1 pass for a plain picture and 7 for an interlaced one. It has to come before
  // png_read_update_info, which settles the row size used for the buffer.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // One row at a time: the whole picture need never be held.
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  // Each pass asks for all rows, so an interlaced picture 3 rows high takes 7 x 3 = 21 reads. One
  // buffer serves them all because the pixels are thrown away; reading them is the test.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  // Reads the chunks after the picture up to IEND, so damage there is found too.
  png_read_end(png, nullptr);
  png_free(png, row);
  row = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  size->width = width;
  size->height = height;
  return PngVerdict::ok;
}

bool holds_actl(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kActl[] = {'a', 'c', 'T', 'L'};
  return std::search(bytes.begin(), bytes.end(), std::begin(kActl), std::end(kActl)) != bytes.end();
}

ToolError invalid(std::string_view why) { return ToolError::tool("invalid generated image: " + std::string(why)); }

std::string system_text(int error) { return std::system_category().message(error); }

// Gives the temporary file the first free name; an existing file is never
// replaced. The chosen path, or the error (the temporary file is removed).
std::expected<std::filesystem::path, ToolError> take_free_name(const std::filesystem::path& folder,
                                                               const std::filesystem::path& temporary) {
  // Trying the move is itself the test for a free name, so no other call can slip in between. With
  // the first two names taken, n = 1 and 2 give EEXIST and n = 3 succeeds.
  for (unsigned n = 1; n <= kImageNameTries; ++n) {
    const auto target = folder / generated_image_name(n);
    int moved = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link refuses an existing
      // name too.
      moved = ::link(temporary.c_str(), target.c_str());
      // The link leaves the file with two names, so the temporary one is dropped.
      if (moved == 0) ::unlink(temporary.c_str());
    }
    if (moved == 0) return target;
    // Kept at once, because the unlink below may change errno.
    const int failed = errno;
    if (failed == EEXIST) continue;
    ::unlink(temporary.c_str());
    return std::unexpected(ToolError::io(system_text(failed)));
  }
  ::unlink(temporary.c_str());
  return std::unexpected(ToolError::tool("could not choose an unused generated image filename"));
}

std::expected<std::filesystem::path, ToolError> save_image(const std::filesystem::path& folder,
                                                           std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ToolError::io(ec.message()));
  // Made in the target folder so that the later move stays within one file system. mkostemp writes
  // the chosen name over the X's, and later steps use that name.
  std::string temporary = (folder / ".generated-image-XXXXXX").string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ToolError::io(system_text(errno)));
  // The bytes are forced to disk before the file gets its final name. A failed write skips the
  // fsync.
  const bool written =
      write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) && ::fsync(fd) == 0;
  // Saved before close can overwrite it; it has meaning just when the write failed.
  const int failed = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(ToolError::io(system_text(failed)));
  }
  return take_free_name(folder, temporary);
}

}  // namespace

std::string generated_image_name(unsigned n) {
  return n <= 1 ? std::string("generated-image.png") : "generated-image-" + std::to_string(n) + ".png";
}

std::expected<PngSize, std::string> check_generated_png(std::string_view media_type,
                                                        std::span<const std::uint8_t> bytes) {
  if (media_type != "image/png") return std::unexpected(std::string("only PNG output is accepted"));
  if (bytes.size() > kMaxImageBytes) return std::unexpected(fmt::format("the PNG is larger than {} MB", kMaxImageBytes >> 20));
  if (bytes.size() > 3 && holds_actl(bytes)) return std::unexpected(std::string("animated PNG output is not accepted"));
  // The length is tested first, as stepping 12 bytes back from the end of a shorter buffer would
  // leave it.
  if (bytes.size() < sizeof kEmptyIend ||
      !std::equal(std::begin(kEmptyIend), std::end(kEmptyIend), bytes.end() - sizeof kEmptyIend)) {
    return std::unexpected(std::string("the PNG has trailing or incomplete data"));
  }
  PngInput input{bytes.data(), bytes.size(), 0, false};
  PngSize size;
  switch (decode_png(&input, &size)) {
    case PngVerdict::ok:
      return size;
    case PngVerdict::container:
    // A reader that could not be set up is given the same reason as a bad container.
    case PngVerdict::memory:
      return std::unexpected(std::string("the PNG container is invalid"));
    case PngVerdict::dimensions:
      return std::unexpected(fmt::format("the PNG dimensions are outside 1 through {} pixels", kMaxImageSide));
    case PngVerdict::pixels:
      return std::unexpected(fmt::format("the PNG contains more than {} megapixels", kMaxImagePixels / 1'000'000));
    case PngVerdict::size:
      return std::unexpected(std::string("the PNG output size is too large"));
    case PngVerdict::data:
      break;
  }
  return std::unexpected(std::string("the PNG image data is invalid"));
}

std::vector<runtime::ActionDescriptor> ImageTool::descriptors() const {
  auto descriptor = runtime::ActionDescriptor::make(
      std::string(kAction), "generate one PNG image with OpenAI and save it in the project", RiskTier::mutate);
  descriptor.input_schema = Json::object(
      {{"type", "object"},
       {"additionalProperties", false},
       {"properties", Json::object({{"prompt", Json::object({{"type", "string"}, {"minLength", 1}})}})},
       {"required", Json::array({"prompt"})}});
  return {std::move(descriptor)};
}

runtime::ToolResult ImageTool::call(std::string_view action, const Json& input,
                                    const runtime::CallContext& context) const {
  if (action != kAction) return std::unexpected(ToolError::unknown_action(std::string(action)));
  // A view into the input's own string, so no copy is made. It stays empty for a non-object, a
  // missing prompt or one that is not a string, and for blanks such as "   ", which the schema's
  // minLength of 1 would let through.
  std::string_view prompt;
  if (input.is_object()) {
    auto it = input.find("prompt");
    if (it != input.end() && it->is_string()) prompt = trim_unicode_whitespace(it->get_ref<const std::string&>());
  }
  if (prompt.empty()) return std::unexpected(ToolError::bad_input(std::string(kAction), "prompt is required"));
  // A null client is treated like a model that makes no images: a successful answer holding
  // nothing. An error here means the request itself failed.
  auto asked = model_ ? model_->generate_image(prompt, context.stop) : model::ImageResult(std::nullopt);
  if (!asked) return std::unexpected(ToolError::tool(asked.error().message));
  if (!*asked) {
    return std::unexpected(
        ToolError::tool_unavailable(std::string(kAction), "the selected model does not generate images"));
  }
  const model::GeneratedImage& image = **asked;
  auto size = check_generated_png(image.media_type, image.bytes);
  if (!size) return std::unexpected(invalid(size.error()));
  if (!context.workspace || context.workspace->empty()) {
    return std::unexpected(ToolError::tool_unavailable(std::string(kAction), "this project has no writable folder"));
  }
  auto saved = save_image(*context.workspace, image.bytes);
  if (!saved) return std::unexpected(std::move(saved).error());
  // File names are plain bytes and need not be UTF-8, while the JSON result must be text. Bytes
  // that do not decode are replaced, so the reported path can differ from the real one in that
  // case.
  const std::string path = utf8::decode_lossy(saved->string());
  runtime::ProducedItem item;
  item.name = saved->filename().string();
  item.content.assign(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size());
  item.path = path;
  return runtime::ToolOutput::of(Json::object({{"path", path}, {"width", size->width}, {"height", size->height}}))
      .with_artifact(std::move(item));
}

}  // namespace qiv::sdk

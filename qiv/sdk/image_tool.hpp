// The image tool: `image.generate` asks the turn's model client for one
// picture from a prompt, checks the PNG strictly and saves it in the
// project's folder as "generated-image.png", else the first free of
// "generated-image-2.png" ... "generated-image-10000.png"; an existing file
// is never replaced, also when another call takes a name at the same moment.
//
//   auto tool = std::make_shared<ImageTool>(client);   // client->generates_images()
//   auto out = tool->call("image.generate", {{"prompt", "a red kite"}}, cx);
//   // out->value: {"path": ".../generated-image.png", "width": 1024, "height": 1024}
//
// The checks, in order, each failing as "tool error: invalid generated
// image: <why>": the media type "image/png"; at most kMaxImageBytes; no
// "acTL" anywhere (an animated PNG, however laid out); an empty IEND chunk
// as the very last 12 bytes; a readable header, with the reader held to
// kMaxImageReaderBytes; each side 1 to kMaxImageSide; at most
// kMaxImagePixels; a decoded size that can be computed; all image data
// decoding. A model that makes no images is "tool `image.generate`
// unavailable", not a tool error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/sdk/limits.hpp"

namespace qiv::sdk {


struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The checks above on a file the model returned; the reason of the first
// that fails (without the "invalid generated image: " in front).
[[nodiscard]] std::expected<PngSize, std::string> check_generated_png(std::string_view media_type,
                                                                      std::span<const std::uint8_t> bytes);

// The name of try `n` (1 to kImageNameTries).
std::string generated_image_name(unsigned n);

class ImageTool final : public runtime::ToolAdapter {
 public:
  explicit ImageTool(model::SharedClient model) : model_(std::move(model)) {}

  std::string namespace_name() const override { return "image"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
  std::optional<std::string> summary() const override { return "generate an image in the project"; }

 private:
  model::SharedClient model_;
};

}  // namespace qiv::sdk

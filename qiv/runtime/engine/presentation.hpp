// How results reach the model: the result renderers the builders assemble,
// and the size below which a result is shown whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::runtime {

// What a renderer makes of one result: the text the model reads, and the
// identifiers of what was read.
struct RenderedResult {
  std::string text;
  std::vector<std::string> read;
};

// Turns the results of one family of actions into text for the model, or
// leaves a result to be shown otherwise (none).
class ResultRenderer {
 public:
  virtual ~ResultRenderer() = default;
  virtual std::optional<RenderedResult> render(std::string_view action, const Json& result) const = 0;
};

struct PresentationSettings {
  std::vector<std::shared_ptr<const ResultRenderer>> renderers;  // asked in order
  std::uint32_t whole_result_tokens = 0;
  bool enabled = true;

  PresentationSettings with_renderer(std::shared_ptr<const ResultRenderer> renderer) && {
    renderers.push_back(std::move(renderer));
    return std::move(*this);
  }
};

}  // namespace qiv::runtime

// The text a model reads for a computer.* result, and the apps it concerns.
// A window shows at most 40 element lines and 800 characters of its text;
// the rest stays in the result, where notes tell the model to fetch it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/computer/limits.hpp"
#include "qiv/core/json.hpp"

namespace qiv::computer {

struct RenderedResult {
  std::string text;
  std::vector<std::string> apps;  // empty or one
  friend bool operator==(const RenderedResult&, const RenderedResult&) = default;
};

// None for an action or a result shape that has no text of its own.
std::optional<RenderedResult> computer_result_render(std::string_view action, const Json& result);

}  // namespace qiv::computer

/*
 * Checks and cleans texts before they are placed in a header or request body. Both functions trim
 * and refuse line breaks, and both return the first fault as a `bad_input` error under the
 * caller's action name. They keep no state.
 */
#include "qiv/connect/services/input_rules.hpp"

#include <fmt/format.h>

#include "qiv/core/text.hpp"

namespace qiv::connect {

namespace {

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::expected<std::string, ToolError> one_line_text(std::string_view action, std::string_view field,
                                                    std::string_view value) {
  // Tested before trimming, so a text of just a line break is refused, not reduced to empty.
  if (has_line_break(value)) {
    return std::unexpected(ToolError::bad_input(std::string(action), fmt::format("`{}` must be one line", field)));
  }
  return std::string(trim_unicode_whitespace(value));
}

std::expected<std::vector<std::string>, ToolError> email_address_list(std::string_view action, const Json& value) {
  // Views into `value`, which outlives them; the results are copies.
  std::vector<std::string_view> entries;
  if (value.is_null()) return std::vector<std::string>{};
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string_view rest = text;
    // Cuts at each comma; the piece after the last one ends the loop, so "a," gives "a" and an
    // empty piece.
    while (true) {
      const auto comma = rest.find(',');
      entries.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_string()) entries.push_back(element.get_ref<const std::string&>());
    }
  } else {
    return std::unexpected(ToolError::bad_input(std::string(action), "addresses are text"));
  }
  std::vector<std::string> out;
  for (const auto entry : entries) {
    const auto trimmed = trim_unicode_whitespace(entry);
    if (trimmed.empty()) continue;
    if (has_line_break(trimmed) || trimmed.find('@') == std::string_view::npos) {
      return std::unexpected(
          ToolError::bad_input(std::string(action), fmt::format("`{}` is not an email address", trimmed)));
    }
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace qiv::connect

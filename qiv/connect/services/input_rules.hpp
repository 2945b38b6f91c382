// The two ways the calendar and mail tools read their inputs: a text that
// must stay on one line (a title, a subject) and a list of e-mail addresses
// given as one comma-separated text or as an array.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/tool_error.hpp"

namespace qiv::connect {

// The text trimmed; "`{field}` must be one line" when it holds CR or LF.
[[nodiscard]] std::expected<std::string, ToolError> one_line_text(std::string_view action, std::string_view field,
                                                                  std::string_view value);

// Null: none. A text: its comma-separated pieces; an array: its texts (other
// elements skipped); anything else "addresses are text". Each entry trimmed,
// empty ones dropped, duplicates kept; "`{entry}` is not an email address"
// for one without "@" or holding a line break.
[[nodiscard]] std::expected<std::vector<std::string>, ToolError> email_address_list(std::string_view action,
                                                                                    const Json& value);

}  // namespace qiv::connect

// Lenient looks into JSON from outside (a service's answer, a page's
// parameters), kept apart from the strict record reader: a member that is
// missing or of another type is simply not there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv {

// The member's text when `value` is an object whose member `key` is a
// string; none otherwise.
std::optional<std::string> json_text_member(const Json& value, std::string_view key);
// The same text, or "" where there is none: for a field whose absence
// reads as blank.
inline std::string json_text_or_empty(const Json& value, std::string_view key) {
  return json_text_member(value, key).value_or(std::string());
}

}  // namespace qiv

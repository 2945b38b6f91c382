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

}  // namespace qiv

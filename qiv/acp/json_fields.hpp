// Reading what an agent program sends: its messages are outside JSON whose
// members may be missing or of any type, so a member is read as null when
// it is not there, and a text only when it is one.
#pragma once

#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv::acp {

// The member, or null when the value is no object or lacks it.
inline const Json& field(const Json& value, std::string_view key) {
  static const Json null;
  if (!value.is_object()) return null;
  auto it = value.find(key);
  return it == value.end() ? null : *it;
}

// The member when it is a text; none otherwise.
inline const std::string* text_field(const Json& value, std::string_view key) {
  const Json& found = field(value, key);
  return found.is_string() ? found.get_ptr<const std::string*>() : nullptr;
}

}  // namespace qiv::acp

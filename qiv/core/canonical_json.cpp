/*
 * Writes a JSON value by recursion: arrays and objects are walked here so that key order is
 * settled at each depth, and other values go straight to append_json. Text is only appended to
 * `out`, so one buffer serves the whole tree and call_digest can put its prefix there first.
 */
#include "qiv/core/canonical_json.hpp"

#include <algorithm>
#include <vector>

namespace qiv {

void append_canonical_json(std::string& out, const Json& value) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.push_back(',');
      first = false;
      append_canonical_json(out, item);
    }
    out.push_back(']');
    return;
  }
  if (value.is_object()) {
    // Pointers to the object's own keys, sorted in place of copies; `value` must stay unchanged
    // while they are used.
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    // std::string compares by unsigned bytes through char_traits<char>::compare.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    out.push_back('{');
    bool first = true;
    for (const std::string* key : keys) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, *key);
      out.push_back(':');
      append_canonical_json(out, value.at(*key));
    }
    out.push_back('}');
    return;
  }
  append_json(out, value);
}

std::string call_digest(std::string_view action, const Json& input) {
  std::string out(action);
  out.push_back('|');
  append_canonical_json(out, input);
  return out;
}

}  // namespace qiv

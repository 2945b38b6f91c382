// Every occurrence of a text replaced by another, left to right, without
// looking again at what was put in: replacing "a" by "aa" in "aa" gives
// "aaaa". An empty `from` matches nothing, so the text comes back as it is.
//
//   replace_all("a|b", "|", "\\|") == "a\\|b"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv {

// `count`, when given, is set to the number of occurrences replaced.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to,
                               std::size_t* count = nullptr) {
  std::string out;
  std::size_t start = 0;
  std::size_t n = 0;
  if (!from.empty()) {
    for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
      out.append(text, start, at - start);
      out += to;
      start = at + from.size();
      ++n;
    }
  }
  out.append(text, start);
  if (count) *count = n;
  return out;
}

}  // namespace qiv

// Case folding of the ASCII letters A-Z alone, for the words whose case rule
// is ASCII's: header names and values, schemes and host names, file endings,
// hex digests, keywords of a protocol or a small language. Every other byte,
// a UTF-8 one included, stays as it is. A text a person wrote is lowered with
// to_lower_full (qiv/core/text.hpp) instead.
//
//   if (ascii_iequals(name, "content-length")) ...
//   const std::string host = ascii_lowered(url.host());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `a` and `b` are the same text once their ASCII letters are folded.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace qiv

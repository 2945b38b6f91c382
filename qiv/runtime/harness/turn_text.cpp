/*
 * Splits and classifies text by decoded character, using ICU's Unicode properties, so that words
 * in any script are found whole. Pieces and lines are views into the caller's text, cut at byte
 * offsets, and stay valid only as long as that text does.
 */
#include "qiv/runtime/harness/turn_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qiv::runtime::harness::turn_text {

std::vector<Char> decode(std::string_view text) { return utf8::decode(text); }

bool is_alnum(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Alphabetic leaves out most numbers, so the number categories are checked separately; "½", for
  // example, counts through U_OTHER_NUMBER.
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::vector<std::string_view> alnum_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_piece = false;
  for (const Char& c : decode(text)) {
    if (is_alnum(c.cp)) {
      if (!in_piece) {
        start = c.offset;
        in_piece = true;
      }
    } else if (in_piece) {
      out.push_back(text.substr(start, c.offset - start));
      in_piece = false;
    }
  }
  // A piece that runs to the end has no separator to close it: in "ab, c" the comma closes "ab",
  // but "c" is added only here.
  if (in_piece) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The text after the last newline is always a line, even when empty: "a\r\nb\n" gives "a", "b"
  // and "", and empty text gives one empty line.
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace qiv::runtime::harness::turn_text

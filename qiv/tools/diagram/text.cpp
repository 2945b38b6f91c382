/*
 * Answers character questions through ICU and trims UTF-8 views at one end; both trims call the
 * two-sided trim_unicode_whitespace and use where its view lies in the input to put the other end
 * back.
 */
#include "qiv/tools/diagram/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "qiv/core/text.hpp"

namespace qiv::tools::diagram_text {

bool is_blank(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_letter_or_digit(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char32_t next_char(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  // Needs `at` below the size, since U8_NEXT reads a byte before checking any bound; it sets c
  // negative for an ill-formed sequence.
  U8_NEXT(bytes, i, length, c);
  at = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim_start(std::string_view text) {
  const std::string_view both = trim_unicode_whitespace(text);
  if (both.empty()) return text.substr(text.size());
  // The distance between the two starts is the leading blank run: "  a " gives 2, so "a " is
  // returned.
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
  const std::string_view both = trim_unicode_whitespace(text);
  if (both.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

}  // namespace qiv::tools::diagram_text

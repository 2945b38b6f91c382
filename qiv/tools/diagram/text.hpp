// Character classes and small text steps of the diagram model and checker.
// Words, trimming and blanks are Unicode White_Space; letters and digits
// are Alphabetic code points and the number categories. Input is UTF-8; a
// byte that does not decode counts as neither blank nor letter.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv::tools::diagram_text {

bool is_blank(char32_t c);
bool is_letter_or_digit(char32_t c);

// The character that starts at `at`, moving `at` past it; an undecodable
// byte gives U+FFFD and moves by one.
char32_t next_char(std::string_view text, std::size_t& at);

// The text without white space at its start, or at its end. Views `text`.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace qiv::tools::diagram_text

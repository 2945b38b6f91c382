// Character-level helpers of the turn loop's texts: the checks of a reply,
// the words that choose actions and the sections of a request all count and
// classify Unicode scalar values, never bytes.
//
// Input is valid UTF-8 (model replies are checked where they enter); a byte
// that does not decode counts as one character of its own class "other".
//
//   for (std::string_view w : turn_text::alnum_pieces("files.read(x)")) ...  // "files", "read", "x"
//   turn_text::first_chars("héllo", 2) == "hé"
#pragma once

#include "qiv/core/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime::harness::turn_text {

// One decoded character and where it sits in the text.
using Char = utf8::Char;  // U+FFFD for bytes that do not decode

std::vector<Char> decode(std::string_view text);

// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alnum(char32_t cp);
// Unicode White_Space.
bool is_space(char32_t cp);
// 0-9, a-z or A-Z; a-z or A-Z.
bool ascii_alnum(char c);
bool ascii_alpha(char c);

// The pieces between characters that are not alphanumeric, in order, empty
// pieces left out. The pieces view `text`.
std::vector<std::string_view> alnum_pieces(std::string_view text);

// Lines split at "\n", a "\r" at the end of a line removed.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace qiv::runtime::harness::turn_text

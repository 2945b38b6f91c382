// UTF-8 checks for text that comes from outside (files, process output, model
// replies): checked where it enters, decoded lossily where a Part says so.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qiv::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD, as the Unicode
// standard's "substitution of maximal subparts" does.
std::string decode_lossy(std::string_view bytes);

// The length of the longest prefix of `bytes` that is valid UTF-8 and ends on
// a character boundary (useful to keep a split multi-byte sequence for later).
std::size_t valid_prefix_length(std::string_view bytes);

// Appends one Unicode scalar value (at most U+10FFFF, not a surrogate) as UTF-8.
void append(std::string& out, char32_t code_point);

// Counts Unicode scalar values (characters) of valid UTF-8.
std::size_t char_count(std::string_view text);

}  // namespace qiv::utf8

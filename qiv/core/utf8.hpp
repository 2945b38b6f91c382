// UTF-8 checks for text that comes from outside (files, process output, model
// replies): checked where it enters, decoded lossily where reading must go on
// past a bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// Whether the byte continues a multi-byte character (10xxxxxx), so a cut
// before it would split that character.
constexpr bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// Appends one Unicode scalar value (at most U+10FFFF, not a surrogate) as UTF-8.
void append(std::string& out, char32_t code_point);

// Counts Unicode scalar values (characters) of valid UTF-8.
std::size_t char_count(std::string_view text);

// One character of a text as a decoding loop sees it. Bytes that do not
// decode come as U+FFFD, one per maximal invalid subpart (as decode_lossy
// replaces them), with `valid` false.
struct Char {
  char32_t cp = 0;
  std::size_t offset = 0;  // of its first byte
  std::size_t size = 1;    // bytes
  bool valid = true;
};

// The character starting at `offset` (< text.size()). Offsets and sizes are
// std::size_t: a text of any length decodes, with no 2 GiB limit.
Char char_at(std::string_view text, std::size_t offset);

// Every character in order.
std::vector<Char> decode(std::string_view text);

// Calls fn(const Char&) for each character in order; fn may return bool,
// false to stop early.
template <typename F>
void for_each_char(std::string_view text, F&& fn) {
  for (std::size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    i += c.size;
    if constexpr (std::is_same_v<decltype(fn(c)), bool>) {
      if (!fn(c)) return;
    } else {
      fn(c);
    }
  }
}

}  // namespace qiv::utf8

#include "qiv/core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qiv::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Looks at the sequence that starts at p[0] (n > 0 bytes available). Returns
// its length when it is well formed, else 0 with `bad` set to the length of
// the maximal subpart to replace: the lead byte and every following byte that
// could still have continued a well-formed sequence (at least 1).
//
// The second byte's range depends on the lead byte; that is what refuses
// overlongs (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= n || p[k] < lo || p[k] > hi) {
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Skips a run of ASCII 64 bytes at a time (32 without SSE2), then eight at
// a time; most text we check is ASCII, and a process's output is checked
// read by read.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Every x86-64 processor has SSE2: one test of the high bits of 64 bytes.
  while (i + 64 <= n) {
    const auto* at = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
#endif
  while (i + 32 <= n) {
    std::uint64_t words[4];
    std::memcpy(words, p + i, sizeof words);
    if (((words[0] | words[1]) | (words[2] | words[3])) & 0x8080808080808080ull) break;
    i += 32;
  }
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t valid_prefix_length(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (;;) {
    i = skip_ascii(p, i, n);
    if (i == n) return n;
    std::size_t bad = 0;
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) return i;
    i += len;
  }
}

bool is_valid(std::string_view bytes) { return valid_prefix_length(bytes) == bytes.size(); }

std::string decode_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t copied = 0;  // bytes[copied, i) are valid and not yet appended
  std::size_t i = 0;
  for (;;) {
    i = skip_ascii(p, i, n);
    if (i == n) break;
    std::size_t bad = 0;
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(bytes.substr(copied, i - copied));
    out.append(kReplacement);
    i += bad;
    copied = i;
  }
  out.append(bytes.substr(copied));
  return out;
}

std::size_t char_count(std::string_view text) {
  // Eight bytes at a time: a turn counts the whole text of its request
  // several times over. A continuation byte has its top bit set and the one
  // below it clear; each byte of `lanes` counts them in its own column, for
  // at most 255 words before the columns are added up.
  constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
  std::size_t continuations = 0;
  std::size_t i = 0;
  const std::size_t whole = text.size() - text.size() % 8;
  while (i < whole) {
    const std::size_t end = std::min(whole, i + 8 * 255);
    std::uint64_t lanes = 0;
    for (; i < end; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      lanes += (word & ~(word << 1) & kTopBits) >> 7;
    }
    const std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
    continuations += static_cast<std::size_t>((pairs * 0x0001000100010001ULL) >> 48);
  }
  for (; i < text.size(); ++i) continuations += is_continuation_byte(text[i]) ? 1 : 0;
  return text.size() - continuations;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

Char char_at(std::string_view text, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  std::size_t bad = 0;
  const std::size_t len = sequence_length(p, text.size() - offset, bad);
  if (len == 0) return Char{U'\uFFFD', offset, bad, false};
  char32_t cp = len == 1 ? p[0] : len == 2 ? (p[0] & 0x1Fu) : len == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3Fu);
  return Char{cp, offset, len, true};
}

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for_each_char(text, [&](const Char& c) { out.push_back(c); });
  return out;
}

}  // namespace qiv::utf8

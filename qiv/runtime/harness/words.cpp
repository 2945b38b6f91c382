/*
 * Implements the text rules on top of a decoder that gives each character its code point and byte
 * offset. Counting and cutting work on characters, while the offsets slice the original bytes, so
 * a cut never splits a character. The two word splitters differ in purpose: one yields a
 * lower-cased set for matching, the other keeps order, case and repeats.
 */
#include "qiv/runtime/harness/words.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/client.hpp"

namespace qiv::runtime::harness {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Entries must be lower case, because words are compared with them after lower-casing.
constexpr std::array<std::string_view, 28> kStopWords = {
    "of",   "to",   "in",   "as",   "is",   "it",   "an",   "on",   "at",   "by",
    "be",   "or",   "we",   "the",  "and",  "for",  "use",  "how",  "our",  "with",
    "this", "that", "from", "what", "when", "into", "please", "should"};

using Decoded = utf8::Char;
using utf8::decode;

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace

std::uint32_t tokens_plus(std::uint32_t a, std::uint32_t b) {
  // Added in 64 bits so the sum cannot wrap before it is capped.
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t tokens_minus(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

bool blank_text(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::uint32_t estimate_tokens(std::string_view text) { return model::text_tokens(text); }

std::optional<std::string> call_narration(std::string_view reply_text) {
  const std::string_view trimmed = trim_unicode_whitespace(reply_text);
  if (trimmed.empty()) return std::nullopt;
  return clip_chars(trimmed, 600);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  if (c <= 0xA9) return false;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(u);
  // Numeric characters that are not alphabetic, such as "½", count as well.
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Collects runs of word characters and hands each one to `take`, which filters it. The length rule
// applies to ASCII only: "a" is dropped, but a single "字" is a word of its own and stays.
std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> words;
  auto take = [&](std::string_view piece, std::size_t chars, bool ascii) {
    if (piece.empty()) return;
    if (ascii && chars < 2) return;
    std::string word = to_lower_full(piece);
    for (std::string_view stop : kStopWords) {
      if (word == stop) return;
    }
    words.insert(std::move(word));
  };
  std::size_t start = 0;
  std::size_t chars = 0;
  bool ascii = true;
  for (const Decoded& d : decode(text)) {
    if (is_word_char(d.cp)) {
      if (chars == 0) start = d.offset;
      ++chars;
      if (d.cp >= 0x80) ascii = false;
      continue;
    }
    if (chars > 0) take(text.substr(start, d.offset - start), chars, ascii);
    chars = 0;
    ascii = true;
  }
  // A text that ends inside a word has no separator after it to trigger `take`.
  if (chars > 0) take(text.substr(start), chars, ascii);
  return words;
}

std::vector<std::string> unit_words(std::string_view text, bool keep_apostrophe) {
  static constexpr std::string_view kSeparators = "`*\"'()[]<>,;|";
  auto drop_end_marks = [](std::string& w) {
    while (!w.empty() && (w.back() == '.' || w.back() == '!' || w.back() == ':' || w.back() == '?')) w.pop_back();
  };
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    // End marks go first so that closing underscores become visible: "_report.md_." turns into
    // "_report.md_", then "report.md".
    drop_end_marks(current);
    const std::size_t lead = current.find_first_not_of('_');
    if (lead == std::string::npos) {
      current.clear();
    } else if (lead > 0) {
      const std::size_t trail = current.size() - 1 - current.find_last_not_of('_');
      // Unequal runs are part of the name: "__init__.py" has two leading underscores and none at
      // the end, so it stays as it is.
      if (trail == lead) {
        current = current.substr(lead, current.size() - 2 * lead);
        // Marks may also sit inside the emphasis: "_done._" leaves "done." after the first cut.
        drop_end_marks(current);
      }
    }
    if (!current.empty()) out.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next piece.
    current.clear();
  };
  for (const Decoded& c : decode(text)) {
    // The range check comes before the cast to `char`, which would otherwise turn some wider
    // characters into separators.
    const bool separator = is_space(c.cp) ||
                           (c.cp < 0x80 && kSeparators.find(static_cast<char>(c.cp)) != std::string_view::npos &&
                            !(keep_apostrophe && c.cp == U'\''));
    if (separator) {
      flush();
    } else {
      current.append(text.substr(c.offset, c.size));
    }
  }
  flush();
  return out;
}

std::size_t shared_words(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t n = 0;
  for (const auto& w : a) n += b.count(w);
  return n;
}

std::string char_window(std::string_view text, std::size_t start, std::size_t max) {
  const std::vector<Decoded> cs = decode(text);
  const std::size_t n = cs.size();
  if (n <= max) return std::string(text);
  // The early return above guarantees n > max, so the subtraction cannot wrap. With n = 10, max =
  // 4 and start = 8 the window is 6 to 10: the mark, then characters 7 to 9.
  const std::size_t s = std::min(start, n - max);
  const std::size_t e = s + max;
  const std::size_t a = s > 0 ? s + 1 : s;
  std::size_t b = e < n && e > 0 ? e - 1 : e;
  if (b < a) b = a;
  std::string out;
  if (s > 0) out.append(kEllipsis);
  if (b > a) {
    const std::size_t from = cs[a].offset;
    // When the window reaches the end there is no character at `b`, so the byte length of the text
    // is used.
    const std::size_t to = b < n ? cs[b].offset : text.size();
    out.append(text.substr(from, to - from));
  }
  if (e < n) out.append(kEllipsis);
  return out;
}

std::size_t json_char_count(const Json& value) { return utf8::char_count(print_json(value)); }

std::string recall_date(const Timestamp& at) {
  const unsigned month = at.month();
  const unsigned day = at.day();
  // The sign is written apart from the padded number: year -5 gives "-0005", where padding the
  // negative value would give "-005". Widening first keeps the negation from overflowing.
  if (at.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -static_cast<std::int64_t>(at.year), month, day);
  return fmt::format("{:04}-{:02}-{:02}", at.year, month, day);
}

}  // namespace qiv::runtime::harness

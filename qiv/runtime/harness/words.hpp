// Text rules the harness shares: token estimates, cutting by characters,
// white-space collapsing, the word set texts are matched by, and the window
// of a long text around a match.
//
// "Character" always means a Unicode scalar value, never a byte; input is
// valid UTF-8 (outside text is checked where it enters). The cut mark is "…"
// (U+2026), one character.
//
//   estimate_tokens("abcde") == 2
//   word_set("Please fix the README") == {"fix", "readme"}
//   char_window(text, 120, 400)   // at most 400 characters, "…" where cut
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv::runtime::harness {

// Characters / 4, rounded up, in single precision; saturates at the largest
// 32-bit value.
std::uint32_t estimate_tokens(std::string_view text);
// Token counts summed without overflow (capped at the largest 32-bit value)
// and taken away without going below zero.
std::uint32_t tokens_plus(std::uint32_t a, std::uint32_t b);
std::uint32_t tokens_minus(std::uint32_t a, std::uint32_t b);

// Nothing but Unicode white space.
bool blank_text(std::string_view text);

// What a reply said alongside its calls, as each call keeps it: trimmed,
// line breaks kept, clip_chars at 600; nothing when blank.
std::optional<std::string> call_narration(std::string_view reply_text);

// Runs of Unicode white space made one blank; the ends dropped.
using qiv::collapse_whitespace;

// A word character: an ASCII letter or digit, or above U+00A9 a Unicode
// alphabetic or numeric character.
bool is_word_char(char32_t c);

// The distinct words of a text, sorted: pieces between non-word characters,
// lower-cased the full Unicode way, without one-character ASCII pieces and
// without the stop words (of, to, in, as, is, it, an, on, at, by, be, or, we,
// the, and, for, use, how, our, with, this, that, from, what, when, into,
// please, should).
std::set<std::string> word_set(std::string_view text);

// The words of one claim of a reply, case and inner punctuation kept: the
// pieces between Unicode white space and the characters ` * " ' ( ) [ ] < >
// , ; | with every ".", "!", "?" and ":" removed from their ends; empty
// pieces skipped. An underscore cuts only at a word's ends, where it marks
// emphasis: as many as lead the word are dropped from both ends when as
// many end it, so notes_final.md stays whole, _report.md_ gives report.md
// and __init__.py keeps its own. With keep_apostrophe the apostrophe does
// not cut, so contractions stay whole.
std::vector<std::string> unit_words(std::string_view text, bool keep_apostrophe = false);

// The number of words two sets share.
std::size_t shared_words(const std::set<std::string>& a, const std::set<std::string>& b);

// At most `max` characters of the text around character position `start`:
// the whole text when it fits; otherwise the window [s, s + max) with
// s = min(start, n - max), a "…" standing in for its first character when
// s > 0 and for its last when the text goes on, so the result has exactly
// `max` characters (for max >= 2).
std::string char_window(std::string_view text, std::size_t start, std::size_t max);

// Characters of the compact JSON text of a value.
std::size_t json_char_count(const Json& value);

// "YYYY-MM-DD" of the timestamp as it stands (no change of zone).
std::string recall_date(const Timestamp& at);

}  // namespace qiv::runtime::harness

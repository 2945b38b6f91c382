// Text helpers for what people and models read: clipping by characters,
// trimming Unicode white space, full lower-casing.
//
// "Character" means Unicode scalar value, never byte; input is valid UTF-8
// (check text from outside with qiv/core/utf8.hpp where it enters). The
// clipping mark is "…" (U+2026), one character, unless a caller names
// another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

inline constexpr std::string_view kClipMark = "\u2026";

// The text whole when it has at most max_chars characters; otherwise its
// first max_chars characters followed by `mark` (so max_chars + 1 in all
// with the one-character "…").
std::string clip_chars(std::string_view text, std::size_t max_chars, std::string_view mark = kClipMark);

// The text whole when it has at most max_chars characters; otherwise its
// first max_chars - 1 characters followed by "…", max_chars in all. A
// max_chars of 0 cuts any non-empty text to "…" alone.
std::string clip_chars_total(std::string_view text, std::size_t max_chars);

// What first_chars counts: characters; bytes (never cutting a character);
// or UTF-16 code units, as a page's text field counts (a character outside
// the Basic Multilingual Plane counts two, and is never cut in half).
enum class TextUnit { chars, bytes, utf16 };

// The longest start of the text that holds at most `max` of `unit`, with
// nothing added; the whole text when it is shorter. Views `text`.
std::string_view first_chars(std::string_view text, std::size_t max, TextUnit unit = TextUnit::chars);
// The text's last max_chars characters; the whole text when it is shorter.
// Views `text`.
std::string_view last_chars(std::string_view text, std::size_t max_chars);

// The texts in order with `separator` between each two; "" for none. Takes
// any range of strings or string views.
template <typename Texts>
std::string join_texts(const Texts& texts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += separator;
    out += text;
    first = false;
  }
  return out;
}

// The text on one line: its words (split_unicode_whitespace) joined by
// single blanks, nothing at either end.
std::string collapse_whitespace(std::string_view text);
// The text on one line (collapse_whitespace), clipped to max_chars in all
// (clip_chars_total): how a label or a list entry quotes a longer text.
std::string clip_line(std::string_view text, std::size_t max_chars);
// Whether the character would break a name or a title shown on one line, or
// show it, and what follows it in a list, in another order than it was
// written: a control character (U+0000 to U+001F, U+007F to U+009F), a
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), LINE SEPARATOR U+2028, PARAGRAPH SEPARATOR U+2029 or the byte
// order mark U+FEFF. The joiners U+200C and U+200D and the combining marks
// are not among them: scripts and emoji sequences need them.
bool breaks_one_line(char32_t c);
// A title made from free text (a chat's first message): each character
// that breaks_one_line a blank, the white space collapsed
// (collapse_whitespace), then clipped to max_chars (clip_chars, "…" after a
// cut, with no blank before it when the cut fell right after one). Nothing
// is refused: a message is what it is, its title is tidied.
std::string one_line_title(std::string_view text, std::size_t max_chars);
// The text without white space at either end (trim_unicode_whitespace),
// clipped to max_chars (clip_chars): how a record text shown to agents or a
// detail quoted from outside is cut.
std::string clip_trimmed(std::string_view text, std::size_t max_chars);
// The text with each line feed made a blank (other white space kept),
// clipped to max_chars (clip_chars): how a prompt quotes a field on a line
// of its own.
std::string clip_chars_flat(std::string_view text, std::size_t max_chars);

// The text without the characters of the Unicode White_Space property at
// either end (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Views `text`.
std::string_view trim_unicode_whitespace(std::string_view text);
// Whether the character has that White_Space property.
bool is_unicode_whitespace(char32_t c);

// Writes `text` with its control characters escaped, so text from outside
// (arguments, file names, model replies) can neither start a line of its own
// nor carry a terminal escape sequence: line feed, carriage return and tab as
// \n \r \t, other C0 controls and DEL as \xHH, and the C1 controls
// U+0080..U+009F (which some terminals obey) as \u00HH. Each character in
// `also` is written after a backslash too (a quoting context passes "\"\\").
// Bytes that are not UTF-8 pass as they are.
void append_escaped_controls(std::string& out, std::string_view text, std::string_view also = {});
std::string escape_controls(std::string_view text);

// The words of the text: the runs between runs of Unicode white space (the
// set trim_unicode_whitespace removes), in order; none for a blank text. The
// words view `text`.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The lines of a text: each ends at a line feed, and a carriage return
// right before one is part of the line end; a last line without a line
// feed counts, and nothing follows a final line feed ("a\r\nb\n" gives "a"
// and "b"; "" gives none). The lines view `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Full Unicode lower-casing, independent of the process locale: "İ" becomes
// "i" followed by U+0307, "ẞ" becomes "ß"; the result may differ in length.
std::string to_lower_full(std::string_view text);
// The words of a text (split_unicode_whitespace) joined by single blanks
// and fully lower-cased: texts that differ only in capitals and spacing have
// the same key. A store index is built over it, so what it answers for a
// text must never change.
std::string words_key(std::string_view text);
// Full Unicode upper-casing in the root locale: "ß" becomes "SS".
std::string to_upper_full(std::string_view text);

// The text as one segment of a URL path (or a fragment value): A-Z, a-z,
// 0-9, "-", ".", "_" and "~" stay, every other byte (each byte of a
// multi-byte character too) becomes "%" and two upper-case hexadecimal
// digits, so "a b/é" is "a%20b%2F%C3%A9".
std::string path_segment_encode(std::string_view text);
// The text such a segment (or a query value) stands for: every "%" and two
// hexadecimal digits of either case is that byte, every other byte itself
// ("+" too); nullopt for a "%" without two digits after it or bytes that are
// not UTF-8.
std::optional<std::string> path_segment_decode(std::string_view text);

// An unsigned 64-bit decimal with an optional leading "+"; nullopt for an
// empty text, a lone sign, any other character or an overflow.
std::optional<std::uint64_t> parse_u64_plus(std::string_view text);

inline constexpr std::string_view kDecimalOnlyDigits = "a decimal string contains only ASCII digits";
// The form 64-bit counters, sequence numbers and offsets travel to devices
// in: ASCII digits only, at least one, leading zeros dropped ("000" -> "0");
// any other text is refused with kDecimalOnlyDigits.
[[nodiscard]] std::expected<std::string, std::string> decimal_counter_normalize(std::string_view text);
// A number in that form.
std::string decimal_string(std::uint64_t n);

// The word in single quotes for a POSIX shell, each quote inside written
// '\''; the empty word is ''. A shell reads it back as exactly the word.
std::string shell_quote(std::string_view word);

}  // namespace qiv

/*
 * Cuts, trims, splits, changes case, escapes and parses UTF-8 text. Clipping rests on one scan
 * that turns a character count into a byte offset, so cuts fall on character starts; white space
 * and non-ASCII case mapping go through ICU. The larger helpers are chains of the smaller ones, so
 * a change to splitting or collapsing also reaches line clipping, titles and the keys of
 * words_key. Functions that return string views point into the caller's text, which must outlive
 * them.
 */
#include "qiv/core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv {
namespace {

// The byte offset at which character `n` starts, or npos when the text has
// n characters or fewer (nothing to cut).
std::size_t offset_of_char(std::string_view text, std::size_t n) {
  // Counts bytes that start a character. In "aé€" with n = 2 the scan passes "a" and the two bytes
  // of "é" and returns 3, where "€" starts.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (utf8::is_continuation_byte(text[i])) continue;
    if (seen == n) return i;
    ++seen;
  }
  return std::string_view::npos;
}

std::string keep_bytes_and_mark(std::string_view text, std::size_t byte_count, std::string_view mark = kClipMark) {
  std::string out;
  out.reserve(byte_count + mark.size());
  out.append(text.substr(0, byte_count));
  out.append(mark);
  return out;
}

// The bytes of the character whose first byte is `lead`: 1 for ASCII and
// for a stray continuation byte.
std::size_t char_bytes(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

}  // namespace

std::string clip_chars(std::string_view text, std::size_t max_chars, std::string_view mark) {
  const std::size_t cut = offset_of_char(text, max_chars);
  if (cut == std::string_view::npos) return std::string(text);
  return keep_bytes_and_mark(text, cut, mark);
}

std::string clip_trimmed(std::string_view text, std::size_t max_chars) {
  return clip_chars(trim_unicode_whitespace(text), max_chars);
}

std::string_view first_chars(std::string_view text, std::size_t max, TextUnit unit) {
  if (unit == TextUnit::chars) {
    const std::size_t cut = offset_of_char(text, max);
    return cut == std::string_view::npos ? text : text.substr(0, cut);
  }
  if (unit == TextUnit::bytes) {
    if (text.size() <= max) return text;
    // text[cut] is the first byte left out; while it is a continuation byte the cut lies inside a
    // character and moves back. "aé" with max 2 gives "a".
    std::size_t cut = max;
    while (cut > 0 && utf8::is_continuation_byte(text[cut])) --cut;
    return text.substr(0, cut);
  }
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t bytes = char_bytes(static_cast<unsigned char>(text[at]));
    // Four-byte characters lie above U+FFFF and take a surrogate pair in UTF-16.
    const std::size_t width = bytes == 4 ? 2 : 1;
    // Stops before a character that would pass the limit: "a😀" is 1 + 2 units, so max 2 gives "a".
    // The second test leaves out a character whose bytes are cut short by the end of the text.
    if (units + width > max || at + bytes > text.size()) break;
    units += width;
    at += bytes;
  }
  return text.substr(0, at);
}

std::string_view last_chars(std::string_view text, std::size_t max_chars) {
  // Needed because kept is at least 1 when compared below, so a limit of 0 would never match and
  // the whole text would come back.
  if (max_chars == 0) return text.substr(text.size());
  std::size_t kept = 0;
  // Walks backwards and counts first bytes only, so the returned view starts at a character: the
  // last 2 of "aé€" start at byte 1.
  for (std::size_t at = text.size(); at > 0; --at) {
    if (utf8::is_continuation_byte(text[at - 1])) continue;
    if (++kept == max_chars) return text.substr(at - 1);
  }
  return text;
}

std::string collapse_whitespace(std::string_view text) {
  std::string joined;
  for (const auto word : split_unicode_whitespace(text)) {
    // Words from the splitter are never empty, so an empty result means no word has been added
    // yet.
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

std::string clip_line(std::string_view text, std::size_t max_chars) {
  // Collapsing comes first, so runs of white space do not use up the limit.
  return clip_chars_total(collapse_whitespace(text), max_chars);
}

bool breaks_one_line(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

std::string one_line_title(std::string_view text, std::size_t max_chars) {
  std::string blanked;
  blanked.reserve(text.size());
  // Characters such as U+200E are not white space, so collapsing alone would keep them. Turned
  // into blanks first, they merge with their neighbours or vanish at the ends.
  utf8::for_each_char(text, [&](const utf8::Char& ch) {
    if (breaks_one_line(ch.cp)) {
      blanked += ' ';
    } else {
      blanked.append(text.substr(ch.offset, ch.size));
    }
  });
  const std::string tidied = collapse_whitespace(blanked);
  const std::size_t cut = offset_of_char(tidied, max_chars);
  if (cut == std::string_view::npos) return tidied;
  // Cut right after a blank (a tidied character's, or a word's end), the
  // title ends at its last word: "…", not " …".
  std::string_view kept = std::string_view(tidied).substr(0, cut);
  // One removal is enough, since collapsing left single blanks: "ab cd" cut at 3 is "ab ", which
  // becomes "ab…".
  if (kept.ends_with(' ')) kept.remove_suffix(1);
  return keep_bytes_and_mark(kept, kept.size());
}

std::string clip_chars_flat(std::string_view text, std::size_t max_chars) {
  std::string flat(text);
  // One byte replaces one byte, so the character count stays the same. A carriage return before
  // the line feed is kept.
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return clip_chars(flat, max_chars);
}

std::string clip_chars_total(std::string_view text, std::size_t max_chars) {
  const std::size_t over = offset_of_char(text, max_chars);
  if (over == std::string_view::npos) return std::string(text);
  const std::size_t keep = max_chars == 0 ? 0 : max_chars - 1;
  // The mark takes one of the max_chars places: "abcd" with a limit of 3 keeps 2 and gives "ab…".
  // This offset cannot be npos, because the text was just found to be longer than max_chars, and
  // keep is no larger.
  return keep_bytes_and_mark(text, offset_of_char(text, keep));
}

bool is_unicode_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    // U8_NEXT moves next past the character and sets c negative for ill-formed bytes, which end
    // the trimming. begin follows only once the character proves to be white space.
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Bounded by begin, so a text of white space alone ends with both offsets equal and gives an
  // empty view.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::vector<std::string_view> words;
  std::int32_t word = -1;  // where the current word began
  for (std::int32_t i = 0; i < length;) {
    // U8_NEXT advances i, so the character's own start is kept here; it is where a word begins or
    // where the one before it ends. In " ab c" the first word starts at 1 and ends at 3.
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const bool white = c >= 0 && u_isUWhiteSpace(c);
    if (white && word >= 0) {
      words.push_back(text.substr(static_cast<std::size_t>(word), static_cast<std::size_t>(at - word)));
      word = -1;
    } else if (!white && word < 0) {
      word = at;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (word >= 0) words.push_back(text.substr(static_cast<std::size_t>(word)));
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    // Without a line feed the rest is taken as it is, so a carriage return at its very end stays.
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

std::string to_lower_full(std::string_view text) {
  // Most texts a turn lowers (action summaries, its words) are ASCII, where
  // full case mapping is A-Z alone; ICU's round trip through UTF-16 is kept
  // for the rest.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lowered(text);
  // Ill-formed UTF-8 becomes U+FFFD in this conversion, so such bytes do not come back unchanged.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps "I" to "i" everywhere; Turkish rules would give a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A key depends on the white space set, the single-blank joining and the case mapping; a change to
// one of them changes keys already stored.
std::string words_key(std::string_view text) { return to_lower_full(collapse_whitespace(text)); }

std::string to_upper_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

void append_escaped_controls(std::string& out, std::string_view text, std::string_view also) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      // Two digits are written even for small values: byte 0x1B becomes \x1b and 0x01 becomes
      // \x01.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The increment consumes the second byte, which would otherwise be written again.
      const auto code = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xF];
    } else {
      // A backslash in the text is doubled only when `also` names it; otherwise a written "\n"
      // looks the same as an escaped line feed.
      if (also.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls(out, text);
  return out;
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view text) {
  // from_chars accepts no "+", so one is removed here; a second one, as in "++1", still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "12a" is caught by the end
  // check and an overflow by ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> decimal_counter_normalize(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string(kDecimalOnlyDigits));
  }
  // Works on the text without converting it, so the number of digits is not limited: "0070" gives
  // "70", and all zeros give "0".
  const auto first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

std::string decimal_string(std::uint64_t n) { return std::to_string(n); }

std::string path_segment_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Plain range tests rather than isalnum, whose answer depends on the process locale.
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::optional<std::string> path_segment_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%20" the "%" is at 1 and 1 + 2 is below 4, while
    // "%2" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the byte of "/".
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked on the finished bytes, because one character may come from several escapes, as "é"
  // does from "%C3%A9".
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // No escape works inside single quotes, so the quoting is closed, a quote is written after a
      // backslash, and quoting opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace qiv

/*
 * Parses cell references, ranges and number texts, writes formatted runs as Markdown emphasis, and
 * compares blocks. The parsers accept the whole text or return nothing, and ranges are built from
 * the single-cell parser, so both keep the same sheet limits. Run text takes two passes, because
 * whether a backslash needs escaping depends on what is written after it.
 */
#include "qiv/files/model.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/office/unicode_text.hpp"

namespace qiv::files {

Document new_document_layout() {
  Document d;
  // Margins are unset in a plain Document, so they must be given here; the other values equal the
  // member defaults.
  d.margin_top = d.margin_right = d.margin_bottom = d.margin_left = 1.0;
  d.line_spacing = 1.15;
  d.paragraph_before = 0;
  d.paragraph_after = 8;
  d.character_spacing = 0;
  return d;
}

std::optional<CellKey> cell_ref_parse(std::string_view text) {
  std::string s;
  for (char c : trim_unicode_whitespace(text)) {
    if (c == '$') continue;
    s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const auto digit = s.find_first_of("0123456789");
  // One to three letters must come before the first digit. That also keeps column at 18,278 or
  // less, so the sum below can't overflow.
  if (digit == std::string::npos || digit == 0 || digit > 3) return std::nullopt;
  std::uint32_t column = 0;
  for (std::size_t i = 0; i < digit; ++i) {
    if (s[i] < 'A' || s[i] > 'Z') return std::nullopt;
    // Letters count as digits 1 to 26 with no zero: "XFD" goes 24, then 24 * 26 + 6 = 630, then
    // 630 * 26 + 4 = 16,384, the last column allowed.
    column = column * 26 + static_cast<std::uint32_t>(s[i] - 'A' + 1);
  }
  std::uint32_t row = 0;
  const char* first = s.data() + digit;
  const char* last = s.data() + s.size();
  auto [end, ec] = std::from_chars(first, last, row);
  // Stopping early means trailing characters, as in "B4C"; a row too big for 32 bits comes back as
  // an error code.
  if (ec != std::errc() || end != last) return std::nullopt;
  if (row < 1 || row > 1'048'576 || column < 1 || column > 16'384) return std::nullopt;
  return CellKey{row - 1, column - 1};
}

std::optional<CellRange> cell_range_parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto c = cell_ref_parse(text);
    if (!c) return std::nullopt;
    return CellRange{c->first, c->second, c->first, c->second};
  }
  auto a = cell_ref_parse(text.substr(0, colon));
  // A second colon lands in this half, where the cell parser refuses it.
  auto b = cell_ref_parse(text.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  // Rows and columns are ordered separately, so any two opposite corners work: "A9:C2" gives the
  // same range as "A2:C9".
  return CellRange{std::min(a->first, b->first), std::min(a->second, b->second), std::max(a->first, b->first),
                   std::max(a->second, b->second)};
}

std::optional<double> number_text_parse(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.empty() || t.size() > 30) return std::nullopt;
  std::string_view rest = t;
  while (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  // Signs are skipped first so that "-05" is caught like "05". A lone "0" and "0.5" pass, while
  // "0e5" is refused.
  if (rest.size() > 1 && rest[0] == '0' && rest[1] != '.') return std::nullopt;
  // Without this check strtod would also take "inf", "nan" and hexadecimal forms.
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return std::nullopt;
  }
  // strtod takes exactly the decimal forms allowed here (1e3, .5, 5.) once the
  // character set is checked; a leading "+" it reads too.
  const std::string copy(t);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  // Text such as "1e" or "1-2" passes the character check but leaves strtod short of the end;
  // "1e400" is read in full but overflows to infinity.
  if (end != copy.c_str() + copy.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

// An "_" between two letters or digits is part of a word to the run parser;
// anywhere else it may be read as an italic mark.
bool inside_word(const std::vector<utf8::Char>& chars, std::size_t i) {
  return i > 0 && i + 1 < chars.size() && is_unicode_letter_or_digit(chars[i - 1].cp) &&
         is_unicode_letter_or_digit(chars[i + 1].cp);
}

}  // namespace

std::string text_from_runs(const std::vector<InlineRun>& runs) {
  std::string out;
  // Where the text's own backslashes went: each is escaped at the end when
  // what follows it would make it an escape.
  std::vector<std::size_t> backslashes;
  for (const auto& run : runs) {
    if (run.text.empty()) continue;
    const std::string_view middle = trim_unicode_whitespace(run.text);
    // A run of only whitespace has no middle to emphasize, so it goes out without marks even when
    // it is bold or italic.
    if (middle.empty()) {
      out += run.text;
      continue;
    }
    const std::size_t lead = static_cast<std::size_t>(middle.data() - run.text.data());
    const std::size_t tail = lead + middle.size();
    const char* mark = run.bold && run.italic ? "***" : run.bold ? "**" : run.italic ? "*" : "";
    // Outer spaces stay outside the marks: a bold "Hello " becomes "**Hello** ".
    out.append(run.text, 0, lead);
    out += mark;
    const std::vector<utf8::Char> chars = utf8::decode(middle);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const std::string_view c = middle.substr(chars[i].offset, chars[i].size);
      if (c == "*" || (c == "_" && !inside_word(chars, i))) out += '\\';
      // Only the text's own backslashes are recorded, by their offset in out; the escapes added
      // above are not.
      if (c == "\\") backslashes.push_back(out.size());
      out += c;
    }
    out += mark;
    out.append(run.text, tail);
  }
  std::string escaped;
  std::size_t from = 0;
  // This waits until all runs are written, since the next character may be a mark or belong to the
  // next run. A bold "a\" first gives "**a\**" and ends as "**a\\**"; otherwise the backslash
  // would swallow the closing mark.
  for (const std::size_t at : backslashes) {
    escaped.append(out, from, at - from);
    const char next = at + 1 < out.size() ? out[at + 1] : '\0';
    if (next == '*' || next == '_' || next == '\\') escaped += '\\';
    // The backslash itself is copied with the next piece, after the escape put before it.
    from = at;
  }
  escaped.append(out, from);
  return escaped;
}

// The source element and the layout fields are left out, so blocks that differ only there count as
// equal.
bool block_eq(const Block& a, const Block& b) { return a.kind == b.kind && a.text == b.text && a.rows == b.rows; }

}  // namespace qiv::files

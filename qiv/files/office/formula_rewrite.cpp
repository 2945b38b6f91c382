/*
 * Changes references inside formula text without printing the formula anew from a tree. Both
 * rewriting functions tokenize the formula, walk the tokens in order and use their byte offsets to
 * copy the untouched text between references, putting in new text only where a reference changes.
 * The copied position marks how much of the input is already in the output, so it must move to the
 * token's end after each replacement. The helpers before them decide when a sheet name has to
 * stand in apostrophes.
 */
#include "qiv/files/office/formula_rewrite.hpp"

#include <charconv>
#include <limits>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/text_replace.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/office/formula_syntax.hpp"
#include "qiv/files/office/unicode_text.hpp"

namespace qiv::files {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Letters then digits ("A1", "XFD1", "ZZZ9"): a cell reference to some
// program, whatever the column limit.
bool reads_as_cell(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && is_letter(name[i])) ++i;
  // Up to three letters count, so "Tax2024" reads as a cell and gets quoted, while "Data1" with
  // its four letters does not.
  if (i == 0 || i > 3 || i == name.size()) return false;
  for (std::size_t j = i; j < name.size(); ++j) {
    if (!is_digit(name[j])) return false;
  }
  return true;
}

// R, C, RC, R1, C1, R1C, RC1, R1C1 in any case.
bool reads_as_r1c1(std::string_view name) {
  std::size_t i = 0;
  auto digits = [&] {
    while (i < name.size() && is_digit(name[i])) ++i;
  };
  bool any = false;
  if (i < name.size() && upper(name[i]) == 'R') {
    ++i;
    digits();
    any = true;
  }
  if (i < name.size() && upper(name[i]) == 'C') {
    ++i;
    digits();
    any = true;
  }
  // Each half is optional, so at least one must have been seen and nothing may be left over: "RC1"
  // passes, "R1X" and the empty name do not.
  return any && i == name.size();
}

bool needs_quotes(std::string_view name) {
  // The tokenizer tries numbers before names, so a bare sheet name starting with a digit, such as
  // 2024, would be read as a number.
  if (name.empty() || is_digit(name.front())) return true;
  if (reads_as_cell(name) || reads_as_r1c1(name) || ascii_iequals(name, "TRUE") || ascii_iequals(name, "FALSE")) {
    return true;
  }
  bool plain = true;
  utf8::for_each_char(name, [&](const utf8::Char& c) {
    // Stricter than the tokenizer, which also accepts "." and "$" within a bare name; names with
    // those, with spaces or with invalid UTF-8 are quoted.
    if (!c.valid || !(c.cp == '_' || is_unicode_letter_or_digit(c.cp))) plain = false;
    return plain;
  });
  return !plain;
}

}  // namespace

std::string formula_sheet_reference(std::string_view name) {
  if (!needs_quotes(name)) return std::string(name);
  // Bob's becomes 'Bob''s', which the tokenizer turns back into Bob's.
  return "'" + replace_all(name, "'", "''") + "'";
}

std::string formula_rename_sheet(std::string_view formula, std::string_view from, std::string_view to) {
  const auto tokens = formula_tokenize(formula);
  if (!tokens) return std::string(formula);
  const std::string sheet = formula_sheet_reference(to);
  std::string out;
  std::size_t copied = 0;
  for (const auto& t : *tokens) {
    // In Data!A1:B2 only the first token carries the sheet, so the range is renamed once. The
    // comparison folds ASCII case only.
    if (t.kind != FormulaTokenKind::Name || !t.sheet || !ascii_iequals(*t.sheet, from)) continue;
    out.append(formula.substr(copied, t.start - copied));
    // The token's span includes the old sheet part and its apostrophes, so the whole of it is
    // replaced; the reference itself is repeated as written.
    out += sheet + "!" + t.text;
    copied = t.end;
  }
  out.append(formula.substr(copied));
  return out;
}

std::string formula_shift_references(std::string_view formula, std::int64_t rows, std::int64_t columns) {
  const auto tokens = formula_tokenize(formula);
  if (!tokens) return std::string(formula);
  const auto& t = *tokens;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != FormulaTokenKind::Name) continue;
    // A name before "(" is a function: LOG10( must not be moved as if it were cell LOG10.
    if (k + 1 < t.size() && t[k + 1].kind == FormulaTokenKind::OpenParen) continue;
    const std::string& text = t[k].text;
    const bool has_digit = text.find_first_of("0123456789") != std::string::npos;
    if (!has_digit) {
      // Without digits a name is a column only beside a colon, as in A:C. Names such as TRUE stay
      // untouched.
      const bool by_colon = (k + 1 < t.size() && t[k + 1].kind == FormulaTokenKind::Colon) ||
                            (k > 0 && t[k - 1].kind == FormulaTokenKind::Colon);
      if (!by_colon) continue;
    }
    std::size_t i = 0;
    const bool column_absolute = i < text.size() && text[i] == '$';
    if (column_absolute) ++i;
    const std::size_t letters_start = i;
    while (i < text.size() && is_letter(text[i])) ++i;
    const std::string_view letters(text.data() + letters_start, i - letters_start);
    bool row_absolute = false;
    std::optional<std::int64_t> row;
    if (i < text.size()) {
      if (text[i] == '$') {
        row_absolute = true;
        ++i;
      }
      if (i == text.size()) continue;
      for (std::size_t j = i; j < text.size(); ++j) {
        if (!is_digit(text[j])) {
          // Signals to the check after the loop that a non-digit was found, since the inner break
          // cannot skip the token itself.
          i = std::string::npos;
          break;
        }
      }
      if (i == std::string::npos) continue;
      std::int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
      if (ec != std::errc() || ptr != text.data() + text.size()) continue;
      row = value;
    }
    if (letters.empty() || letters.size() > 3) continue;
    const auto column = column_name_parse(letters);
    if (!column) continue;
    // Computed in 64 bits so that a move past the left edge shows as a negative number instead of
    // wrapping around.
    const std::int64_t new_column = column_absolute ? std::int64_t{*column} : std::int64_t{*column} + columns;
    if (new_column < 0 || new_column > std::numeric_limits<std::uint32_t>::max()) continue;
    std::string replacement = (column_absolute ? "$" : "") + column_letters(static_cast<std::uint32_t>(new_column));
    if (row) {
      std::int64_t new_row = *row;
      if (!row_absolute) {
        if (__builtin_add_overflow(*row, rows, &new_row)) continue;
      }
      // Rows are 1-based here. A1 moved up by one would be row 0, so that reference stays as
      // written.
      if (new_row < 1) continue;
      replacement += (row_absolute ? "$" : "") + std::to_string(new_row);
    }
    // The token may begin with a sheet part, but its text is always its last bytes. For Data!B2,
    // ending at 7, the reference starts at 7 - 2 = 5, and "Data!" is copied unchanged.
    const std::size_t text_start = t[k].end - text.size();
    out.append(formula.substr(copied, text_start - copied));
    out += replacement;
    copied = t[k].end;
  }
  out.append(formula.substr(copied));
  return out;
}

}  // namespace qiv::files

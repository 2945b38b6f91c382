/*
 * Turns formula text into an expression tree in two stages. The tokenizer scans the bytes once
 * from left to right and records each token with its offsets, which the rewriting code also relies
 * on. The parser then descends through the precedence levels, from comparisons down to signs and
 * single operands, and comes back to the loosest level inside parentheses and call arguments.
 * Either stage gives up at the first thing it can't read, and the empty result is passed straight
 * up to the caller. Limits on nesting and on repeated signs bound the depth of the tree.
 */
#include "qiv/files/office/formula_syntax.hpp"

#include <charconv>
#include <cmath>

#include "qiv/core/utf8.hpp"
#include "qiv/files/model.hpp"
#include "qiv/files/office/unicode_text.hpp"

namespace qiv::files {

namespace {

bool is_formula_name_char(char32_t cp) {
  // "$" belongs to absolute references and "." to names such as _xlfn.CONCAT. "!" and ":" are left
  // out on purpose, as they separate a sheet from its reference and the ends of a range.
  if (cp == '$' || cp == '.' || cp == '_') return true;
  return is_unicode_letter_or_digit(cp);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the longest run of name characters from `at`.
std::size_t name_run_end(std::string_view f, std::size_t at) {
  while (at < f.size()) {
    const utf8::Char c = utf8::char_at(f, at);
    // An invalid UTF-8 byte ends the run; the tokenizer then finds no token that starts with it
    // and refuses the formula.
    if (!c.valid || !is_formula_name_char(c.cp)) break;
    at += c.size;
  }
  return at;
}

// The text between the quote at `i` and the next one that is not doubled
// (two in a row stand for one); `i` moves past the closing quote. None when
// it is never closed.
std::optional<std::string> quoted(std::string_view f, std::size_t& i) {
  // The caller must stand on the opening quote, whichever of the two kinds it is. Going byte by
  // byte works for UTF-8 because no byte of a multi-byte character equals an ASCII quote.
  const char quote = f[i++];
  std::string text;
  while (i < f.size()) {
    if (f[i] == quote) {
      if (i + 1 < f.size() && f[i + 1] == quote) {
        text += quote;
        i += 2;
        continue;
      }
      ++i;
      return text;
    }
    text += f[i++];
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<FormulaToken>> formula_tokenize(std::string_view f) {
  std::vector<FormulaToken> out;
  std::size_t i = 0;
  // Covers the tokens that need only a kind and text; numbers and names are built separately
  // because they fill further fields.
  auto push = [&](FormulaTokenKind kind, std::size_t start, std::size_t end, std::string text = {}) {
    FormulaToken t;
    t.kind = kind;
    t.text = std::move(text);
    t.start = start;
    t.end = end;
    out.push_back(std::move(t));
  };
  while (i < f.size()) {
    const char c = f[i];
    // Whitespace leaves no token, so SUM (A1) parses as a call just like SUM(A1).
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (c == '"') {
      auto text = quoted(f, i);
      if (!text) return std::nullopt;
      push(FormulaTokenKind::Text, start, i, std::move(*text));
      continue;
    }
    if (is_ascii_digit(c) || (c == '.' && i + 1 < f.size() && is_ascii_digit(f[i + 1]))) {
      while (i < f.size() && (is_ascii_digit(f[i]) || f[i] == '.')) ++i;
      // The "e" is taken only if digits follow, with or without a sign: 1e-5 is one number, while
      // 2e is the number 2 followed by the name e.
      if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < f.size() && (f[j] == '+' || f[j] == '-')) ++j;
        if (j < f.size() && is_ascii_digit(f[j])) {
          while (j < f.size() && is_ascii_digit(f[j])) ++j;
          i = j;
        }
      }
      const std::string_view numeral = f.substr(start, i - start);
      double value = 0;
      const auto [ptr, ec] = std::from_chars(numeral.data(), numeral.data() + numeral.size(), value);
      // The run above accepts any mix of digits and dots, and this check sorts it out: 1.2.3
      // converts only as far as 1.2, so the formula is unreadable. A number too large for a
      // double, such as 1e999, is refused as well.
      if (ec != std::errc() || ptr != numeral.data() + numeral.size() || !std::isfinite(value)) return std::nullopt;
      FormulaToken t;
      t.kind = FormulaTokenKind::Number;
      t.number = value;
      t.start = start;
      t.end = i;
      out.push_back(std::move(t));
      continue;
    }
    if (c == '\'') {
      auto sheet = quoted(f, i);
      // The "!" must follow the closing apostrophe at once, since apostrophes have no other use
      // outside strings.
      if (!sheet || i >= f.size() || f[i] != '!') return std::nullopt;
      ++i;
      const std::size_t text_end = name_run_end(f, i);
      if (text_end == i) return std::nullopt;
      FormulaToken t;
      t.kind = FormulaTokenKind::Name;
      t.text = std::string(f.substr(i, text_end - i));
      t.sheet = std::move(*sheet);
      // The start lies on the opening apostrophe, so a sheet rename can replace the quoted name
      // together with the reference.
      t.start = start;
      t.end = text_end;
      i = text_end;
      out.push_back(std::move(t));
      continue;
    }
    const std::size_t run_end = name_run_end(f, i);
    if (run_end > i) {
      FormulaToken t;
      t.kind = FormulaTokenKind::Name;
      t.start = start;
      // A run that ends at "!" was a sheet name. What follows may only hold "$", ASCII letters and
      // digits, and may be empty, as in "Data!"; the parser refuses that case later.
      if (run_end < f.size() && f[run_end] == '!') {
        t.sheet = std::string(f.substr(i, run_end - i));
        std::size_t j = run_end + 1;
        while (j < f.size() && (f[j] == '$' || is_ascii_digit(f[j]) || is_ascii_letter(f[j]))) ++j;
        t.text = std::string(f.substr(run_end + 1, j - run_end - 1));
        i = j;
      } else {
        t.text = std::string(f.substr(i, run_end - i));
        i = run_end;
      }
      t.end = i;
      out.push_back(std::move(t));
      continue;
    }
    if (i + 1 < f.size()) {
      const std::string_view two = f.substr(i, 2);
      // Tested before the single characters; otherwise "<=" would come out as "<" and "=".
      if (two == "<=" || two == ">=" || two == "<>") {
        push(FormulaTokenKind::Operator, start, i + 2, std::string(two));
        i += 2;
        continue;
      }
    }
    switch (c) {
      case '%':
      case '&':
      case '*':
      case '+':
      case '-':
      case '/':
      case '<':
      case '=':
      case '>':
      case '^':
        push(FormulaTokenKind::Operator, start, i + 1, std::string(1, c));
        break;
      case '(':
        push(FormulaTokenKind::OpenParen, start, i + 1);
        break;
      case ')':
        push(FormulaTokenKind::CloseParen, start, i + 1);
        break;
      case ',':
      case ';':
        push(FormulaTokenKind::Comma, start, i + 1);
        break;
      case ':':
        push(FormulaTokenKind::Colon, start, i + 1);
        break;
      default:
        return std::nullopt;
    }
    // Steps over the one character each case of the switch has handled; the longer tokens move on
    // by themselves and continue the loop.
    ++i;
  }
  return out;
}

std::optional<std::uint32_t> column_name_parse(std::string_view text) {
  std::uint32_t number = 0;
  std::size_t letters = 0;
  for (const char c : text) {
    if (c == '$') continue;
    // The limit of three letters also keeps the number small: ZZZ is 18278, far from overflowing.
    if (!is_ascii_letter(c) || ++letters > 3) return std::nullopt;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // Base 26 with digits 1 to 26 and no zero: AA is 1*26+1 = 27, so column 26 once the count
    // starts at 0, and XFD is 16384, so column 16383.
    number = number * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
  }
  if (letters == 0) return std::nullopt;
  return number - 1;
}

namespace {

FormulaExprPtr boxed(FormulaExpr e) { return std::make_unique<FormulaExpr>(std::move(e)); }

// Works by recursive descent over the tokens. The position only moves forward: no alternative is
// ever retried, so a failed method need not restore it.
class Parser {
 public:
  explicit Parser(const std::vector<FormulaToken>& tokens) : t_(tokens) {}

  std::optional<FormulaExpr> whole() {
    auto e = level(1);
    // Tokens left over, as in "1 2" or "(1))", make the whole formula unreadable.
    if (!e || pos_ != t_.size()) return std::nullopt;
    return e;
  }

 private:
  const FormulaToken* peek() const { return pos_ < t_.size() ? &t_[pos_] : nullptr; }
  bool next_is(FormulaTokenKind kind) const { return pos_ < t_.size() && t_[pos_].kind == kind; }
  bool next_is_operator(std::string_view op) const {
    return next_is(FormulaTokenKind::Operator) && t_[pos_].text == op;
  }

  // A higher level binds tighter. "%" appears on none of them because unary handles it as part of
  // the operand.
  static bool at_level(int level, std::string_view op) {
    switch (level) {
      case 1:
        return op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
      case 2:
        return op == "&";
      case 3:
        return op == "+" || op == "-";
      case 4:
        return op == "*" || op == "/";
      default:
        return op == "^";
    }
  }

  // Reads operands of the next tighter level joined by this level's operators. In 1+2*3 level 3
  // takes 1, sees "+", and level 4 returns 2*3 as a single operand. The loop makes 2^3^2 one
  // chain, meaning (2^3)^2 = 64, and a long sum adds no recursion. Because the operands of "^"
  // come from unary, -2^2 is (-2)^2 = 4 and 2^-1 is readable.
  std::optional<FormulaExpr> level(int n) {
    auto first = n == 5 ? unary() : level(n + 1);
    if (!first) return std::nullopt;
    formula_expr::Binary chain;
    while (next_is(FormulaTokenKind::Operator) && at_level(n, t_[pos_].text)) {
      std::string op = t_[pos_++].text;
      auto operand = n == 5 ? unary() : level(n + 1);
      if (!operand) return std::nullopt;
      chain.rest.emplace_back(std::move(op), boxed(std::move(*operand)));
    }
    // With no operator at this level the operand is handed up as it is, so a chain always has at
    // least one step.
    if (chain.rest.empty()) return first;
    chain.first = boxed(std::move(*first));
    return FormulaExpr{std::move(chain)};
  }

  std::optional<FormulaExpr> unary() {
    std::vector<bool> negations;  // in written order; "+" is dropped
    while (next_is_operator("-") || next_is_operator("+")) {
      if (t_[pos_++].text == "-") negations.push_back(true);
      // Each sign becomes one more level of the tree, which later has to be walked and freed
      // recursively, so their number is limited here and for "%" below.
      if (negations.size() > kMaxFormulaSigns) return std::nullopt;
    }
    auto e = primary();
    if (!e) return std::nullopt;
    std::size_t percents = 0;
    while (next_is_operator("%")) {
      ++pos_;
      if (++percents > kMaxFormulaSigns) return std::nullopt;
      // Every "%" wraps what was read so far, so 10%% is 10/100/100 = 0.001. The signs are added
      // afterwards, making -5% mean -(5%).
      e = FormulaExpr{formula_expr::Percent{boxed(std::move(*e))}};
    }
    for (std::size_t k = 0; k < negations.size(); ++k) e = FormulaExpr{formula_expr::Negate{boxed(std::move(*e))}};
    return e;
  }

  // An expression inside parentheses or a call's argument list.
  std::optional<FormulaExpr> nested() {
    // Counts the levels currently open, not the total, so many arguments side by side are fine.
    // Refusing leaves the counter raised, which does not matter as the parse has then failed as a
    // whole.
    if (++depth_ > kMaxFormulaNesting) return std::nullopt;
    auto e = level(1);
    --depth_;
    return e;
  }

  std::optional<FormulaExpr> primary() {
    const FormulaToken* tok = peek();
    if (!tok) return std::nullopt;
    switch (tok->kind) {
      case FormulaTokenKind::Number:
        ++pos_;
        return FormulaExpr{formula_expr::Number{tok->number}};
      case FormulaTokenKind::Text:
        ++pos_;
        return FormulaExpr{formula_expr::Text{tok->text}};
      case FormulaTokenKind::OpenParen: {
        ++pos_;
        // Parentheses leave no node of their own; the shape of the tree keeps the grouping, as 2-3
        // in 1-(2-3) stays a chain inside an operand.
        auto e = nested();
        if (!e || !next_is(FormulaTokenKind::CloseParen)) return std::nullopt;
        ++pos_;
        return e;
      }
      case FormulaTokenKind::Name:
        return name(*tok);
      default:
        return std::nullopt;
    }
  }

  std::optional<FormulaExpr> name(const FormulaToken& tok) {
    ++pos_;
    // The call is tested before the constants, so TRUE() is a call and plain TRUE a value.
    if (!tok.sheet && next_is(FormulaTokenKind::OpenParen)) {
      ++pos_;
      formula_expr::Call call;
      call.name = tok.text;
      for (auto& ch : call.name) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      // The name is already in upper case here, so _xlfn. is recognised in any spelling.
      if (call.name.size() > 5 && call.name.starts_with("_XLFN.")) call.name.erase(0, 6);
      // An empty argument list has to be caught before the loop, because nested would fail on the
      // ")".
      if (next_is(FormulaTokenKind::CloseParen)) {
        ++pos_;
        return FormulaExpr{std::move(call)};
      }
      while (true) {
        // Each argument must be an expression, so an omitted one, as in IF(A1,,2), makes the
        // formula unreadable.
        auto arg = nested();
        if (!arg) return std::nullopt;
        call.args.push_back(boxed(std::move(*arg)));
        if (next_is(FormulaTokenKind::Comma)) {
          ++pos_;
          continue;
        }
        if (next_is(FormulaTokenKind::CloseParen)) {
          ++pos_;
          return FormulaExpr{std::move(call)};
        }
        return std::nullopt;
      }
    }
    if (!tok.sheet && (ascii_upper_equal(tok.text, "TRUE") || ascii_upper_equal(tok.text, "FALSE"))) {
      return FormulaExpr{formula_expr::Bool{ascii_upper_equal(tok.text, "TRUE")}};
    }
    if (next_is(FormulaTokenKind::Colon)) {
      ++pos_;
      if (!next_is(FormulaTokenKind::Name)) return std::nullopt;
      const FormulaToken& second = t_[pos_++];
      formula_expr::Range range;
      // The sheet written before the first end applies to the whole range, as in Data!A1:A9.
      range.sheet = tok.sheet;
      const auto a = cell_ref_parse(tok.text);
      const auto b = cell_ref_parse(second.text);
      if (a && b) {
        // The ends may come in any order: B9:A1 yields the same range as A1:B9.
        range.first_row = std::min(a->first, b->first);
        range.last_row = std::max(a->first, b->first);
        range.first_column = std::min(a->second, b->second);
        range.last_column = std::max(a->second, b->second);
        return FormulaExpr{std::move(range)};
      }
      // Not two cells, so both ends must be columns, as in A:C, and the rows stay unset. A mix
      // such as A1:B fails because a digit is no column name.
      const auto ca = column_name_parse(tok.text);
      const auto cb = column_name_parse(second.text);
      if (!ca || !cb) return std::nullopt;
      range.first_column = std::min(*ca, *cb);
      range.last_column = std::max(*ca, *cb);
      return FormulaExpr{std::move(range)};
    }
    const auto at = cell_ref_parse(tok.text);
    // A name that is no cell reference makes the formula unreadable, as does a sheet with nothing
    // after its "!".
    if (!at || tok.text.empty()) return std::nullopt;
    return FormulaExpr{formula_expr::Cell{at->first, at->second, tok.sheet}};
  }

  // The second argument must already be in upper case; only the first is folded.
  static bool ascii_upper_equal(std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != upper[i]) return false;
    }
    return true;
  }

  // Only a reference, so the token vector has to outlive the parser. formula_parse ensures this by
  // using the parser within a single expression.
  const std::vector<FormulaToken>& t_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<FormulaExpr> formula_parse(const std::vector<FormulaToken>& tokens) { return Parser(tokens).whole(); }

std::optional<FormulaExpr> formula_read(std::string_view formula) {
  auto tokens = formula_tokenize(formula);
  if (!tokens) return std::nullopt;
  return formula_parse(*tokens);
}

}  // namespace qiv::files

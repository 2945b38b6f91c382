// The spreadsheet formula language's syntax: formula text (without its
// leading "=") into tokens, and tokens into an expression tree.
//
//   auto tokens = formula_tokenize("SUM(Data!B2:B9)*2");   // none when unreadable
//   auto expr = formula_parse(*tokens);                       // none when unreadable
//
// Neither reports why it failed: a formula either reads or is unreadable, and
// an unreadable one is never evaluated and never rewritten.
//
// The tree keeps a run of left-associative operators of one precedence level
// as one chain node (1-2-3 is the chain 1, -2, -3 and means (1-2)-3), and
// nesting through parentheses and calls is refused past kMaxFormulaNesting,
// so neither parsing, evaluating nor freeing a tree recurses deeper than the
// nesting a person can write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/files/limits.hpp"

namespace qiv::files {


enum class FormulaTokenKind : std::uint8_t { Number, Text, Name, Operator, OpenParen, CloseParen, Comma, Colon };

struct FormulaToken {
  FormulaTokenKind kind = FormulaTokenKind::Number;
  double number = 0;                 // Number
  std::string text;                  // Text: the string; Name: the reference or name; Operator: its text
  std::optional<std::string> sheet;  // Name only, unquoted
  std::size_t start = 0, end = 0;    // byte offsets in the formula (a sheet part included)
};

[[nodiscard]] std::optional<std::vector<FormulaToken>> formula_tokenize(std::string_view formula);

struct FormulaExpr;
using FormulaExprPtr = std::unique_ptr<FormulaExpr>;

namespace formula_expr {
struct Number {
  double value = 0;
};
struct Text {
  std::string text;
};
struct Bool {
  bool value = false;
};
struct Cell {
  std::uint32_t row = 0, column = 0;
  std::optional<std::string> sheet;
};
struct Range {
  std::uint32_t first_column = 0, last_column = 0;
  std::optional<std::uint32_t> first_row, last_row;  // none for whole columns
  std::optional<std::string> sheet;
};
struct Negate {
  FormulaExprPtr operand;
};
struct Percent {
  FormulaExprPtr operand;
};
// first, then each (operator, operand) applied to the result so far.
struct Binary {
  FormulaExprPtr first;
  std::vector<std::pair<std::string, FormulaExprPtr>> rest;
};
struct Call {
  std::string name;  // upper case, without "_XLFN."
  std::vector<FormulaExprPtr> args;
};
}  // namespace formula_expr

struct FormulaExpr {
  std::variant<formula_expr::Number, formula_expr::Text, formula_expr::Bool, formula_expr::Cell, formula_expr::Range,
               formula_expr::Negate, formula_expr::Percent, formula_expr::Binary, formula_expr::Call>
      node;
};

[[nodiscard]] std::optional<FormulaExpr> formula_parse(const std::vector<FormulaToken>& tokens);
// Tokenize and parse.
[[nodiscard]] std::optional<FormulaExpr> formula_read(std::string_view formula);

// A whole-column name ("$A", "xfd", "ZZZ") to its 0-based column: 1 to 3
// letters after removing "$", ASCII case folded.
std::optional<std::uint32_t> column_name_parse(std::string_view text);

}  // namespace qiv::files

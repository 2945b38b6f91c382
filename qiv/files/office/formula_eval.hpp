// The formula evaluator: computes every formula of a workbook and stores
// each result beside its formula, so views, searches and writers see values
// without knowing formulas.
//
//   recalculate_workbook(workbook);   // never fails; unreadable formulas keep their values
//
// A formula that does not read, or calls a function that does not exist, is
// not computed: its cell keeps the value it had, and so does every formula
// that reads it. Error values ("#REF!", "#DIV/0!", ...) are values and flow
// on. A result that is not finite is stored as "#NUM!".
//
// Evaluation never recurses from one cell into the cells it reads: a formula
// that needs a cell not computed yet puts that cell on an explicit work
// stack and is evaluated again once it is done, so a chain of any length
// read against the evaluation order fits on a small thread stack.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/files/limits.hpp"
#include "qiv/files/model.hpp"
#include "qiv/files/office/formula_syntax.hpp"

namespace qiv::files {

enum class FormulaError : std::uint8_t { Value, Div0, Num, NA, Ref, Name };

// "#VALUE!", "#DIV/0!", "#NUM!", "#N/A", "#REF!", "#NAME?".
std::string_view formula_error_text(FormulaError error);
// A stored error cell as formulas read it: the other five as themselves
// ("#NAME?" included), any other text "#VALUE!".
FormulaError formula_error_of_cell_text(std::string_view text);

struct FormulaValue;
using FormulaArray = std::vector<FormulaValue>;

namespace formula_value {
struct Empty {};
struct Number {
  double value = 0;
};
struct Text {
  std::string text;
};
struct Bool {
  bool value = false;
};
struct Error {
  FormulaError error = FormulaError::Value;
};
struct Array {
  FormulaArray values;  // row by row, never nested
};
}  // namespace formula_value

struct FormulaValue {
  std::variant<formula_value::Empty, formula_value::Number, formula_value::Text, formula_value::Bool,
               formula_value::Error, formula_value::Array>
      v;

  static FormulaValue number(double x) { return {formula_value::Number{x}}; }
  static FormulaValue text(std::string t) { return {formula_value::Text{std::move(t)}}; }
  static FormulaValue boolean(bool b) { return {formula_value::Bool{b}}; }
  static FormulaValue error(FormulaError e) { return {formula_value::Error{e}}; }
  static FormulaValue empty() { return {formula_value::Empty{}}; }

  const double* as_number() const {
    const auto* n = std::get_if<formula_value::Number>(&v);
    return n ? &n->value : nullptr;
  }
  const std::string* as_text() const {
    const auto* t = std::get_if<formula_value::Text>(&v);
    return t ? &t->text : nullptr;
  }
  const bool* as_bool() const {
    const auto* b = std::get_if<formula_value::Bool>(&v);
    return b ? &b->value : nullptr;
  }
  std::optional<FormulaError> as_error() const {
    const auto* e = std::get_if<formula_value::Error>(&v);
    return e ? std::optional(e->error) : std::nullopt;
  }
  bool is_empty() const { return std::holds_alternative<formula_value::Empty>(v); }
  bool is_array() const { return std::holds_alternative<formula_value::Array>(v); }
};

// A number that is not finite becomes "#NUM!".
FormulaValue finite_number(double x);

// Why a value could not be computed here: Unsupported (a function this
// evaluator does not have, a formula that does not read) stops everything
// that needs it; Pending means a cell it reads was put on the work stack,
// and the formula is evaluated again once that cell is done.
enum class EvalStop : std::uint8_t { Unsupported, Pending };
using EvalOutcome = std::expected<FormulaValue, EvalStop>;

// Conversions: a failed conversion gives its error value.
[[nodiscard]] std::expected<double, FormulaError> value_to_number(const FormulaValue& value);
[[nodiscard]] std::expected<std::string, FormulaError> value_to_text(const FormulaValue& value);
[[nodiscard]] std::expected<bool, FormulaError> value_to_bool(const FormulaValue& value);
FormulaValue value_to_scalar(FormulaValue value);

enum class ValueOrder : std::uint8_t { Less, Equal, Greater, None };
ValueOrder value_compare(const FormulaValue& a, const FormulaValue& b);
bool value_equals(const FormulaValue& a, const FormulaValue& b);
// Both operands already scalar.
FormulaValue formula_apply_operator(std::string_view op, const FormulaValue& left, const FormulaValue& right);

// A range reference resolved against a workbook: its sheet and bounds, or
// the error value it reads as.
struct ResolvedRange {
  std::size_t sheet = 0;
  std::uint32_t first_row = 0, last_row = 0, first_column = 0, last_column = 0;
  bool empty = false;  // a whole-column range over a sheet without cells
  std::uint64_t cells() const {
    return empty ? 0
                 : std::uint64_t{last_row - first_row + 1} * std::uint64_t{last_column - first_column + 1};
  }
};

// The state of one recalculation. Stored cells are kept per sheet in flat
// column indexes (sorted rows), formula results in one flat list.
class EvalContext {
 public:
  explicit EvalContext(const Workbook& workbook);

  // Evaluates every formula, sheets in order, each by row then column.
  void evaluate_all();
  // Writes the computed values into the workbook's cells.
  void store(Workbook& workbook) const;

  // formula_eval_cell: the value of one position; Pending when its formula
  // was put on the work stack.
  [[nodiscard]] EvalOutcome formula_eval_cell(std::size_t sheet, std::uint32_t row, std::uint32_t column);
  // formula_eval_expr with the formula's own sheet.
  [[nodiscard]] EvalOutcome formula_eval_expr(const FormulaExpr& expr, std::size_t sheet);

  // The sheet a reference names (none: the formula's own), ASCII letters
  // compared without case.
  std::optional<std::size_t> sheet_index_by_name(const std::optional<std::string>& name, std::size_t current) const;
  std::uint32_t sheet_rows(std::size_t sheet) const { return sheets_[sheet].row_count; }
  // Bounds only: "#REF!" for a missing sheet; the cell cap is the caller's.
  [[nodiscard]] std::expected<ResolvedRange, FormulaError> resolve(const formula_expr::Range& range, std::size_t current) const;

  // Calls fn(const FormulaValue&) for every position of the range, row by
  // row and in each row from the first to the last column, once every
  // formula in it is computed; otherwise the cells it needs go on the work
  // stack (Pending) or one of them is Unsupported, and fn is not called.
  template <typename F>
  [[nodiscard]] std::expected<void, EvalStop> visit_range(const ResolvedRange& r, F&& fn);

 private:
  enum class State : std::uint8_t { NotStarted, UnderWay, Done };
  struct Slot {
    FormulaValue stored;
    std::int32_t formula = -1;
  };
  struct Column {
    std::vector<std::uint32_t> rows;   // ascending
    std::vector<std::uint32_t> slots;  // parallel to rows
    std::uint32_t formulas = 0;        // how many of its cells hold one
  };
  struct SheetIndex {
    std::string name;
    std::vector<Slot> slots;
    std::vector<Column> columns;
    std::uint32_t row_count = 0;
  };
  struct Entry {
    std::uint32_t sheet = 0, row = 0, column = 0;
    std::optional<FormulaExpr> expr;
    State state = State::NotStarted;
    EvalOutcome result = std::unexpected(EvalStop::Unsupported);
  };

  const Slot* slot(std::size_t sheet, std::uint32_t row, std::uint32_t column) const;
  const FormulaValue& slot_value(const Slot& s) const;
  // Done or started: nothing to push. Returns false when the formula must
  // be put on the stack, and marks an unreadable formula Unsupported.
  bool settled(Entry& e);
  void drive();

  std::vector<SheetIndex> sheets_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> stack_;
  static const FormulaValue kRefError;
};

// formula_call_function: the 36 functions; any other name is Unsupported.
[[nodiscard]] EvalOutcome formula_call_function(EvalContext& context, const formula_expr::Call& call, std::size_t sheet);

// Evaluates every formula cell of every sheet and stores its value; a cell
// whose formula does not read or is Unsupported keeps its value.
void recalculate_workbook(Workbook& workbook);

template <typename F>
std::expected<void, EvalStop> EvalContext::visit_range(const ResolvedRange& r, F&& fn) {
  if (r.empty) return {};
  SheetIndex& sheet = sheets_[r.sheet];
  const std::uint32_t last_column =
      std::min<std::uint32_t>(r.last_column, sheet.columns.empty() ? 0 : static_cast<std::uint32_t>(sheet.columns.size() - 1));
  struct Needed {
    std::uint32_t row, column, formula;
    bool operator<(const Needed& o) const { return row != o.row ? row < o.row : column < o.column; }
  };
  std::vector<Needed> pending;
  bool unsupported = false;
  const bool has_columns = r.first_column < sheet.columns.size();
  if (has_columns) {
    for (std::uint32_t c = r.first_column; c <= last_column; ++c) {
      const Column& col = sheet.columns[c];
      if (col.formulas == 0) continue;
      auto it = std::lower_bound(col.rows.begin(), col.rows.end(), r.first_row);
      for (auto k = static_cast<std::size_t>(it - col.rows.begin()); k < col.rows.size() && col.rows[k] <= r.last_row;
           ++k) {
        const Slot& s = sheet.slots[col.slots[k]];
        if (s.formula < 0) continue;
        Entry& e = entries_[static_cast<std::size_t>(s.formula)];
        if (!settled(e)) {
          pending.push_back({col.rows[k], c, static_cast<std::uint32_t>(s.formula)});
        } else if (e.state == State::Done && !e.result) {
          unsupported = true;
        }
      }
    }
  }
  if (!pending.empty()) {
    std::sort(pending.begin(), pending.end());
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      stack_.push_back(it->formula);
    }
    return std::unexpected(EvalStop::Pending);
  }
  if (unsupported) return std::unexpected(EvalStop::Unsupported);
  static const FormulaValue empty_value = FormulaValue::empty();
  const std::uint32_t width = r.last_column - r.first_column + 1;
  if (width == 1) {
    std::size_t k = 0;
    const Column* col = has_columns && r.first_column <= last_column ? &sheet.columns[r.first_column] : nullptr;
    if (col) k = static_cast<std::size_t>(std::lower_bound(col->rows.begin(), col->rows.end(), r.first_row) - col->rows.begin());
    for (std::uint32_t row = r.first_row;; ++row) {
      if (col && k < col->rows.size() && col->rows[k] == row) {
        fn(slot_value(sheet.slots[col->slots[k++]]));
      } else {
        fn(empty_value);
      }
      if (row == r.last_row) break;
    }
    return {};
  }
  // One cursor per column of the range, each at its next stored row.
  std::vector<std::size_t> cursor(width, 0);
  for (std::uint32_t j = 0; j < width; ++j) {
    const std::uint32_t c = r.first_column + j;
    if (!has_columns || c > last_column) {
      cursor[j] = 0;
      continue;
    }
    const Column& col = sheet.columns[c];
    cursor[j] = static_cast<std::size_t>(std::lower_bound(col.rows.begin(), col.rows.end(), r.first_row) - col.rows.begin());
  }
  for (std::uint32_t row = r.first_row;; ++row) {
    for (std::uint32_t j = 0; j < width; ++j) {
      const std::uint32_t c = r.first_column + j;
      if (has_columns && c <= last_column) {
        const Column& col = sheet.columns[c];
        if (cursor[j] < col.rows.size() && col.rows[cursor[j]] == row) {
          fn(slot_value(sheet.slots[col.slots[cursor[j]++]]));
          continue;
        }
      }
      fn(empty_value);
    }
    if (row == r.last_row) break;
  }
  return {};
}

}  // namespace qiv::files

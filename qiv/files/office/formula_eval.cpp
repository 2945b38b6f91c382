/*
 * Turns the formula cells of a workbook into values. The constructor copies plain cells into
 * per-column indexes and parses each formula into an entry; evaluate_all then works through the
 * entries, and store writes finished results back, so the three must run in that order. An
 * expression is evaluated recursively, but a cell read goes through the shared work stack: reading
 * an unfinished formula pushes it and returns Pending, and drive later runs the waiting formula
 * again. Error values travel as ordinary results, whereas Unsupported ends the evaluation of
 * whatever reads it. The free functions at the top hold the conversion, comparison and operator
 * rules that the evaluation applies.
 */
#include "qiv/files/office/formula_eval.hpp"

#include <cmath>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/text.hpp"
#include "qiv/files/cell_text.hpp"

namespace qiv::files {

std::string_view formula_error_text(FormulaError error) {
  switch (error) {
    case FormulaError::Value:
      return "#VALUE!";
    case FormulaError::Div0:
      return "#DIV/0!";
    case FormulaError::Num:
      return "#NUM!";
    case FormulaError::NA:
      return "#N/A";
    case FormulaError::Ref:
      return "#REF!";
    case FormulaError::Name:
      return "#NAME?";
  }
  // Reached only by a value outside the enumerators; it gives every path a return value.
  return "#VALUE!";
}

// Matches against formula_error_text, so both directions share one set of spellings. The
// comparison is exact: "#N/A" gives NA, but "#n/a" falls through to Value. Value itself is left
// out of the list because the fallback already yields it.
FormulaError formula_error_of_cell_text(std::string_view text) {
  for (const auto e : {FormulaError::Num, FormulaError::Ref, FormulaError::Name, FormulaError::Div0, FormulaError::NA}) {
    if (text == formula_error_text(e)) return e;
  }
  return FormulaError::Value;
}

// Catches NaN as well as both infinities: 1e308 * 10 overflows to infinity and comes out as
// "#NUM!".
FormulaValue finite_number(double x) {
  return std::isfinite(x) ? FormulaValue::number(x) : FormulaValue::error(FormulaError::Num);
}

namespace {

// Lets a one-element array stand for its element. Returns null for an array of no or several
// elements; otherwise the pointer refers into the argument and is valid only as long as that is.
const FormulaValue* single(const FormulaValue& value) {
  const auto* a = std::get_if<formula_value::Array>(&value.v);
  if (!a) return &value;
  return a->values.size() == 1 ? &a->values.front() : nullptr;
}

}  // namespace

std::expected<double, FormulaError> value_to_number(const FormulaValue& value) {
  const FormulaValue* v = single(value);
  if (!v) return std::unexpected(FormulaError::Value);
  if (const double* x = v->as_number()) return *x;
  if (const std::string* t = v->as_text()) {
    // Text counts as a number when number_text_parse accepts it; any other text is "#VALUE!", not
    // 0.
    if (auto x = number_text_parse(*t)) return *x;
    return std::unexpected(FormulaError::Value);
  }
  if (const bool* b = v->as_bool()) return *b ? 1.0 : 0.0;
  if (auto e = v->as_error()) return std::unexpected(*e);
  // Only Empty is left here, so a blank cell counts as 0 in arithmetic.
  return 0.0;
}

std::expected<std::string, FormulaError> value_to_text(const FormulaValue& value) {
  const FormulaValue* v = single(value);
  if (!v) return std::unexpected(FormulaError::Value);
  if (const double* x = v->as_number()) return number_to_text(*x);
  if (const std::string* t = v->as_text()) return *t;
  if (const bool* b = v->as_bool()) return std::string(*b ? "TRUE" : "FALSE");
  if (auto e = v->as_error()) return std::unexpected(*e);
  // Empty joins as an empty string, while value_to_number reads the same value as 0.
  return std::string();
}

// A one-element array takes the numeric route, so text inside it has to parse as a number, while
// scalar text has to be TRUE or FALSE in any ASCII case. Empty is false.
std::expected<bool, FormulaError> value_to_bool(const FormulaValue& value) {
  if (const auto* a = std::get_if<formula_value::Array>(&value.v)) {
    if (a->values.size() != 1) return std::unexpected(FormulaError::Value);
    const double x = QIV_TRY(value_to_number(a->values.front()));
    return x != 0;
  }
  if (const double* x = value.as_number()) return *x != 0;
  if (const std::string* t = value.as_text()) {
    if (ascii_iequals(*t, "TRUE")) return true;
    if (ascii_iequals(*t, "FALSE")) return false;
    return std::unexpected(FormulaError::Value);
  }
  if (const bool* b = value.as_bool()) return *b;
  if (auto e = value.as_error()) return std::unexpected(*e);
  return false;
}

// Taken by value so that the lone element can be moved out rather than copied. An array of no or
// several elements becomes "#VALUE!".
FormulaValue value_to_scalar(FormulaValue value) {
  auto* a = std::get_if<formula_value::Array>(&value.v);
  if (!a) return value;
  if (a->values.size() == 1) return std::move(a->values.front());
  return FormulaValue::error(FormulaError::Value);
}

namespace {

// Bool as 1 or 0, Empty as 0, for the numeric comparisons.
std::optional<double> numeric(const FormulaValue& v) {
  if (const double* x = v.as_number()) return *x;
  if (const bool* b = v.as_bool()) return *b ? 1.0 : 0.0;
  if (v.is_empty()) return 0.0;
  // Text, errors and arrays have no numeric reading here.
  return std::nullopt;
}

}  // namespace

// Orders two scalars. Text is compared after lowercasing, and numbers, booleans and Empty are
// compared as numbers. A number sorts before text whatever the text says, so 10 is Less than "2".
// Errors, arrays, and text against a boolean or Empty have no order and give None.
ValueOrder value_compare(const FormulaValue& a, const FormulaValue& b) {
  if (a.as_error() || b.as_error() || a.is_array() || b.is_array()) return ValueOrder::None;
  const std::string* ta = a.as_text();
  const std::string* tb = b.as_text();
  if (ta && tb) {
    const std::string la = to_lower_full(*ta);
    const std::string lb = to_lower_full(*tb);
    const int c = la.compare(lb);
    return c < 0 ? ValueOrder::Less : c > 0 ? ValueOrder::Greater : ValueOrder::Equal;
  }
  if (!ta && !tb) {
    const auto x = numeric(a);
    const auto y = numeric(b);
    // NaN has to be excluded first: both comparisons below would be false for it and the result
    // would be Equal.
    if (!x || !y || std::isnan(*x) || std::isnan(*y)) return ValueOrder::None;
    return *x < *y ? ValueOrder::Less : *x > *y ? ValueOrder::Greater : ValueOrder::Equal;
  }
  if (a.as_number() && tb) return ValueOrder::Less;
  if (ta && b.as_number()) return ValueOrder::Greater;
  return ValueOrder::None;
}

// Two texts are settled here without value_compare. Empty equals the empty string, and through
// value_compare also equals 0 and FALSE, because numeric reads all three as 0.
bool value_equals(const FormulaValue& a, const FormulaValue& b) {
  const std::string* ta = a.as_text();
  const std::string* tb = b.as_text();
  if (ta && tb) return ascii_iequals(*ta, *tb);
  if (ta && b.is_empty()) return ta->empty();
  if (tb && a.is_empty()) return tb->empty();
  return value_compare(a, b) == ValueOrder::Equal;
}

FormulaValue formula_apply_operator(std::string_view op, const FormulaValue& left, const FormulaValue& right) {
  // The left error is checked first, so it wins when both operands are errors.
  if (auto e = left.as_error()) return FormulaValue::error(*e);
  if (auto e = right.as_error()) return FormulaValue::error(*e);
  if (op == "=") return FormulaValue::boolean(value_equals(left, right));
  // The plain negation of "=", so operands without an order, such as TRUE and "a", are unequal.
  if (op == "<>") return FormulaValue::boolean(!value_equals(left, right));
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    // None satisfies none of the four tests, so both TRUE < "a" and TRUE >= "a" are false.
    const ValueOrder o = value_compare(left, right);
    bool result = false;
    if (op == "<") result = o == ValueOrder::Less;
    if (op == ">") result = o == ValueOrder::Greater;
    if (op == "<=") result = o == ValueOrder::Less || o == ValueOrder::Equal;
    if (op == ">=") result = o == ValueOrder::Greater || o == ValueOrder::Equal;
    return FormulaValue::boolean(result);
  }
  if (op == "&") {
    auto a = value_to_text(left);
    if (!a) return FormulaValue::error(a.error());
    auto b = value_to_text(right);
    if (!b) return FormulaValue::error(b.error());
    return FormulaValue::text(*a + *b);
  }
  // The arithmetic operators share these conversions, left before right, so a failed left operand
  // decides which error is reported.
  auto a = value_to_number(left);
  if (!a) return FormulaValue::error(a.error());
  auto b = value_to_number(right);
  if (!b) return FormulaValue::error(b.error());
  if (op == "+") return finite_number(*a + *b);
  if (op == "-") return finite_number(*a - *b);
  if (op == "*") return finite_number(*a * *b);
  // The zero test must precede the division; otherwise 1/0 would reach finite_number as infinity
  // and read "#NUM!" instead of "#DIV/0!".
  if (op == "/") return *b == 0 ? FormulaValue::error(FormulaError::Div0) : finite_number(*a / *b);
  // Any operator not matched above is taken as a power: 2 and 3 give 8. A negative base with a
  // fractional exponent gives NaN, hence "#NUM!".
  return finite_number(std::pow(*a, *b));
}

// A static object, so that slot_value can return a reference to it.
const FormulaValue EvalContext::kRefError = FormulaValue::error(FormulaError::Ref);

namespace {

FormulaValue stored_value(const CellValue& value) {
  return std::visit(
      [](const auto& v) -> FormulaValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, cell_value::Number>) return FormulaValue::number(v.value);
        if constexpr (std::is_same_v<T, cell_value::Text>) return FormulaValue::text(v.text);
        if constexpr (std::is_same_v<T, cell_value::Bool>) return FormulaValue::boolean(v.value);
        if constexpr (std::is_same_v<T, cell_value::Error>) {
          return FormulaValue::error(formula_error_of_cell_text(v.text));
        }
        // Any other kind of cell value reads as Empty.
        return FormulaValue::empty();
      },
      value);
}

}  // namespace

EvalContext::EvalContext(const Workbook& workbook) {
  sheets_.reserve(workbook.sheets.size());
  for (std::size_t s = 0; s < workbook.sheets.size(); ++s) {
    const Sheet& sheet = workbook.sheets[s];
    SheetIndex index;
    index.name = sheet.name;
    index.row_count = sheet_size(sheet).first;
    index.slots.reserve(sheet.cells.size());
    // The walk must meet the rows of each column in ascending order, since slot and visit_range
    // search Column::rows by bisection.
    for (const auto& [key, cell] : sheet.cells) {
      const auto [row, column] = key;
      Slot slot;
      if (cell.formula) {
        // The index is taken before the push, so it is the position the new entry will get. Plain
        // cells keep the default -1.
        slot.formula = static_cast<std::int32_t>(entries_.size());
        Entry e;
        e.sheet = static_cast<std::uint32_t>(s);
        e.row = row;
        e.column = column;
        // A formula that does not read leaves expr empty, which settled later turns into
        // Unsupported.
        e.expr = formula_read(*cell.formula);
        entries_.push_back(std::move(e));
      } else {
        slot.stored = stored_value(cell.value);
      }
      // Columns are indexed directly by number, so a first cell in column 3 creates four, the
      // first three without rows. Widening before adding 1 keeps the largest column number from
      // wrapping to 0.
      if (index.columns.size() <= column) index.columns.resize(std::size_t{column} + 1);
      if (cell.formula) ++index.columns[column].formulas;
      index.columns[column].rows.push_back(row);
      // Must come before the slot is pushed, while the size still equals its index.
      index.columns[column].slots.push_back(static_cast<std::uint32_t>(index.slots.size()));
      index.slots.push_back(std::move(slot));
    }
    sheets_.push_back(std::move(index));
  }
}

// Null means that the position holds no cell. The sheet index is not checked and must be valid.
const EvalContext::Slot* EvalContext::slot(std::size_t sheet, std::uint32_t row, std::uint32_t column) const {
  const SheetIndex& s = sheets_[sheet];
  if (column >= s.columns.size()) return nullptr;
  const Column& c = s.columns[column];
  auto it = std::lower_bound(c.rows.begin(), c.rows.end(), row);
  if (it == c.rows.end() || *it != row) return nullptr;
  return &s.slots[c.slots[static_cast<std::size_t>(it - c.rows.begin())]];
}

// visit_range calls this only after ruling out unstarted and Unsupported formulas, so a formula
// without a result here is one still under way.
const FormulaValue& EvalContext::slot_value(const Slot& s) const {
  if (s.formula < 0) return s.stored;
  const Entry& e = entries_[static_cast<std::size_t>(s.formula)];
  if (e.state == State::Done && e.result) return *e.result;
  return kRefError;  // under way: a circular reference
}

bool EvalContext::settled(Entry& e) {
  // A formula under way counts as settled too: pushing it again would make a circular reference
  // loop forever.
  if (e.state != State::NotStarted) return true;
  if (!e.expr) {
    e.state = State::Done;
    e.result = std::unexpected(EvalStop::Unsupported);
    return true;
  }
  return false;
}

std::optional<std::size_t> EvalContext::sheet_index_by_name(const std::optional<std::string>& name,
                                                    std::size_t current) const {
  if (!name) return current;
  // The first sheet that matches wins; callers turn a missing one into "#REF!".
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    if (ascii_iequals(sheets_[i].name, *name)) return i;
  }
  return std::nullopt;
}

std::expected<ResolvedRange, FormulaError> EvalContext::resolve(const formula_expr::Range& range,
                                                                std::size_t current) const {
  const auto sheet = sheet_index_by_name(range.sheet, current);
  if (!sheet) return std::unexpected(FormulaError::Ref);
  ResolvedRange r;
  r.sheet = *sheet;
  r.first_column = range.first_column;
  r.last_column = range.last_column;
  // Without a first row the range covers whole columns and ends at the sheet's last row: 10 rows
  // give rows 0 to 9. When first_row is set, last_row must be set as well, as it is read
  // unchecked.
  if (range.first_row) {
    r.first_row = *range.first_row;
    r.last_row = *range.last_row;
  } else {
    const std::uint32_t rows = sheets_[*sheet].row_count;
    r.empty = rows == 0;
    r.first_row = 0;
    // For a sheet without rows, rows - 1 would wrap to the largest row number.
    r.last_row = rows == 0 ? 0 : rows - 1;
  }
  return r;
}

EvalOutcome EvalContext::formula_eval_cell(std::size_t sheet, std::uint32_t row, std::uint32_t column) {
  const Slot* s = slot(sheet, row, column);
  // A position without a cell is an Empty value, not an error.
  if (!s) return FormulaValue::empty();
  if (s->formula < 0) return s->stored;
  Entry& e = entries_[static_cast<std::size_t>(s->formula)];
  if (!settled(e)) {
    stack_.push_back(static_cast<std::uint32_t>(s->formula));
    return std::unexpected(EvalStop::Pending);
  }
  // The formula is waiting for this very read, directly or through other cells, so the cycle is
  // cut with "#REF!".
  if (e.state == State::UnderWay) return kRefError;
  // May hold Unsupported, which thereby passes on to the reading formula.
  return e.result;
}

namespace {

// A failed conversion is still a computed value, so it becomes an error value and not an EvalStop.
EvalOutcome number_or_error(std::expected<double, FormulaError> x) {
  if (!x) return FormulaValue::error(x.error());
  return FormulaValue::number(*x);
}

}  // namespace

// Recursion follows only the nesting of one expression; cells that are read never deepen it.
// Pending and Unsupported leave through QIV_TRY at each level.
EvalOutcome EvalContext::formula_eval_expr(const FormulaExpr& expr, std::size_t sheet) {
  return std::visit(
      [&](const auto& node) -> EvalOutcome {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, formula_expr::Number>) {
          return FormulaValue::number(node.value);
        } else if constexpr (std::is_same_v<T, formula_expr::Text>) {
          return FormulaValue::text(node.text);
        } else if constexpr (std::is_same_v<T, formula_expr::Bool>) {
          return FormulaValue::boolean(node.value);
        } else if constexpr (std::is_same_v<T, formula_expr::Cell>) {
          const auto target = sheet_index_by_name(node.sheet, sheet);
          if (!target) return FormulaValue::error(FormulaError::Ref);
          return formula_eval_cell(*target, node.row, node.column);
        } else if constexpr (std::is_same_v<T, formula_expr::Range>) {
          auto r = resolve(node, sheet);
          if (!r) return FormulaValue::error(r.error());
          // Checked before the reserve, so an oversized range costs no memory.
          if (r->cells() > kMaxRangeCells) return FormulaValue::error(FormulaError::Num);
          formula_value::Array array;
          array.values.reserve(static_cast<std::size_t>(r->cells()));
          QIV_TRY(visit_range(*r, [&](const FormulaValue& v) { array.values.push_back(v); }));
          return FormulaValue{std::move(array)};
        } else if constexpr (std::is_same_v<T, formula_expr::Negate>) {
          const FormulaValue v = QIV_TRY(formula_eval_expr(*node.operand, sheet));
          auto x = value_to_number(v);
          return number_or_error(x ? std::expected<double, FormulaError>(-*x) : x);
        } else if constexpr (std::is_same_v<T, formula_expr::Percent>) {
          const FormulaValue v = QIV_TRY(formula_eval_expr(*node.operand, sheet));
          auto x = value_to_number(v);
          return number_or_error(x ? std::expected<double, FormulaError>(*x / 100) : x);
        } else if constexpr (std::is_same_v<T, formula_expr::Binary>) {
          // The operands are folded from left to right: 10 - 3 - 2 goes through 7 to 5. Each is
          // reduced to a scalar first, so a range of several cells turns into "#VALUE!". Later
          // operands are evaluated even when acc is already an error.
          FormulaValue acc = value_to_scalar(QIV_TRY(formula_eval_expr(*node.first, sheet)));
          for (const auto& [op, operand] : node.rest) {
            const FormulaValue right = value_to_scalar(QIV_TRY(formula_eval_expr(*operand, sheet)));
            acc = formula_apply_operator(op, acc, right);
          }
          return acc;
        } else {
          return formula_call_function(*this, node, sheet);
        }
      },
      expr.node);
}

// Runs the top entry until the stack is empty. If A1 adds B1 and C1, both uncomputed formulas
// without references, A1 runs three times: the first run pushes B1, the second C1, and the third
// finishes.
void EvalContext::drive() {
  while (!stack_.empty()) {
    // The reference stays valid during the evaluation, because that grows stack_ but never
    // entries_.
    Entry& e = entries_[stack_.back()];
    // An entry can be on the stack twice, when a range pushed it and a cell above it then needed
    // it first. The lower copy is Done by the time it surfaces and is dropped.
    if (e.state == State::Done || (e.state == State::NotStarted && settled(e))) {
      stack_.pop_back();
      continue;
    }
    // Set before evaluating, so that a formula reading its own cell finds it under way and gets
    // "#REF!".
    e.state = State::UnderWay;
    auto outcome = formula_eval_expr(*e.expr, e.sheet);
    if (!outcome && outcome.error() == EvalStop::Pending) continue;  // what it needs is on the stack above it
    // Reducing to a scalar means that reading a formula cell never yields an array. Unsupported is
    // kept as the result, so the formula is not tried again.
    e.result = outcome ? EvalOutcome(value_to_scalar(std::move(*outcome))) : outcome;
    e.state = State::Done;
    stack_.pop_back();
  }
}

void EvalContext::evaluate_all() {
  for (std::uint32_t id = 0; id < entries_.size(); ++id) {
    // Already computed because an earlier formula needed it.
    if (entries_[id].state != State::NotStarted) continue;
    stack_.push_back(id);
    drive();
  }
}

// Expects the workbook the context was built from, since e.sheet indexes its sheets unchecked.
void EvalContext::store(Workbook& workbook) const {
  for (const Entry& e : entries_) {
    // Unsupported formulas are skipped, which leaves the previous value of their cells in place.
    if (e.state != State::Done || !e.result) continue;
    auto it = workbook.sheets[e.sheet].cells.find({e.row, e.column});
    if (it == workbook.sheets[e.sheet].cells.end()) continue;
    CellValue& value = it->second.value;
    const FormulaValue& v = *e.result;
    if (const double* x = v.as_number()) {
      value = cell_value::Number{*x};
    } else if (const std::string* t = v.as_text()) {
      value = cell_value::Text{*t};
    } else if (const bool* b = v.as_bool()) {
      value = cell_value::Bool{*b};
    } else if (auto err = v.as_error()) {
      value = cell_value::Error{std::string(formula_error_text(*err))};
    } else if (v.is_empty()) {
      // A formula that only refers to a blank cell yields Empty and is stored as 0.
      value = cell_value::Number{0};
    } else {
      value = cell_value::Error{std::string(formula_error_text(FormulaError::Value))};
    }
  }
}

// Evaluation reads the context's own copies, so the workbook changes only in the final store.
void recalculate_workbook(Workbook& workbook) {
  EvalContext context(workbook);
  context.evaluate_all();
  context.store(workbook);
}

}  // namespace qiv::files

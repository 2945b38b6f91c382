// The 36 functions formulas can call. Arguments are evaluated left to right
// and only as far as a function needs them; a missing argument or a failed
// conversion gives an error value, never an exception.
#include <cmath>
#include <functional>
#include <unordered_map>

#include "qiv/core/error.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/files/office/formula_eval.hpp"
#include "qiv/files/office/unicode_text.hpp"

namespace qiv::files {

namespace {

using Args = std::vector<FormulaExprPtr>;
using formula_expr::Range;

FormulaValue err(FormulaError e) { return FormulaValue::error(e); }

// One function call as its implementation sees it: the arguments are still unevaluated
// expressions, and each is evaluated against the sheet when the function asks for it. It holds
// references only, so it must not outlive the call. Neither scalar nor range checks its index;
// callers test size() first.
struct Call {
  EvalContext& cx;
  const Args& args;
  std::size_t sheet;

  std::size_t size() const { return args.size(); }
  // The argument made scalar.
  EvalOutcome scalar(std::size_t i) const { return value_to_scalar(QIV_TRY(cx.formula_eval_expr(*args[i], sheet))); }
  // Looks at how the argument is written, without evaluating it. Anything but a range node gives
  // nullptr, even an expression whose value is an array.
  const Range* range(std::size_t i) const { return std::get_if<Range>(&args[i]->node); }
};

// Declares var in the caller's scope and fills it from argument i. The enclosing function can
// return here in two ways: an EvalStop is passed on by QIV_TRY, and a failed conversion becomes an
// error value. The inner block keeps qiv_v_ local, so the macro can be used several times in one
// function.
#define QIV_FORMULA_NUMBER(var, call, i)                       \
  double var = 0;                                              \
  {                                                            \
    auto qiv_v_ = value_to_number(QIV_TRY((call).scalar(i)));  \
    if (!qiv_v_) return err(qiv_v_.error());                   \
    var = *qiv_v_;                                             \
  }

// The text twin of QIV_FORMULA_NUMBER, with the same two early returns.
#define QIV_FORMULA_TEXT(var, call, i)                        \
  std::string var;                                            \
  {                                                           \
    auto qiv_v_ = value_to_text(QIV_TRY((call).scalar(i)));   \
    if (!qiv_v_) return err(qiv_v_.error());                  \
    var = std::move(*qiv_v_);                                 \
  }

// Every item of every argument, streamed to fn(value, direct), which
// returns false when it has seen enough; `direct` is false for the values
// of an argument written as a range. The arguments after that are still
// evaluated, since one that is Unsupported makes the whole call so (the
// cell keeps its value) whatever error came before it.
template <typename F>
std::expected<void, EvalStop> collect_arguments(const Call& c, F&& fn) {
  // Once fn has returned false, give drops every later value, while the loop below still runs to
  // the last argument.
  bool go = true;
  auto give = [&](const FormulaValue& v, bool direct) {
    if (go) go = fn(v, direct);
  };
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (const Range* r = c.range(i)) {
      auto resolved = c.cx.resolve(*r, c.sheet);
      // A range that can't be resolved is handed to fn as one error value instead of ending the
      // walk, so each function decides what it means: SUM returns it, COUNT passes over it and
      // COUNTA counts it as one value.
      if (!resolved) {
        // The size is tested before any cell is visited, so a huge range costs nothing more than
        // one Num error.
        give(err(resolved.error()), false);
      } else if (resolved->cells() > kMaxRangeCells) {
        give(err(FormulaError::Num), false);
      } else {
        QIV_TRY(c.cx.visit_range(*resolved, [&](const FormulaValue& v) { give(v, false); }));
      }
      continue;
    }
    const FormulaValue v = QIV_TRY(c.cx.formula_eval_expr(*c.args[i], c.sheet));
    // Items of an array count as direct, unlike cells of a range, so collect_numbers will convert
    // texts and booleans among them.
    if (const auto* a = std::get_if<formula_value::Array>(&v.v)) {
      for (const auto& item : a->values) give(item, true);
    } else {
      give(v, true);
    }
  }
  return {};
}

// collect_numbers streamed: fn(double) for each number taken; an error ends
// the walk and is returned as the value.
template <typename F>
std::expected<std::optional<FormulaError>, EvalStop> collect_numbers(const Call& c, F&& fn) {
  // Two kinds of failure stay apart here: an EvalStop travels in the outer expected, while an
  // error value met on the way is the returned optional. An empty optional means that fn saw every
  // number.
  std::optional<FormulaError> failed;
  QIV_TRY(collect_arguments(c, [&](const FormulaValue& v, bool direct) {
    if (const double* x = v.as_number()) {
      fn(*x);
    } else if (auto e = v.as_error()) {
      // Tested before `direct`, so an error inside a range ends the walk too, and the first error
      // met is the one reported.
      failed = *e;
      return false;
    } else if (direct) {
      // Texts and booleans count only when written directly: SUM("3", TRUE) adds 3 and 1 to give
      // 4, but the same two values in a range are skipped. A direct text that is no number is a
      // Value error, and an empty value is passed over.
      if (const std::string* t = v.as_text()) {
        auto x = number_text_parse(*t);
        if (!x) {
          failed = FormulaError::Value;
          return false;
        }
        fn(*x);
      } else if (const bool* b = v.as_bool()) {
        fn(*b ? 1.0 : 0.0);
      }
    }
    return true;
  }));
  return failed;
}

// The values of one argument, flattened (a single value is a list of one).
std::expected<std::vector<FormulaValue>, EvalStop> flatten(const Call& c, std::size_t i) {
  std::vector<FormulaValue> out;
  if (const Range* r = c.range(i)) {
    auto resolved = c.cx.resolve(*r, c.sheet);
    // Failures become a list holding one error value, so the caller gets a normal list and meets
    // the error as an item.
    if (!resolved) return std::vector{err(resolved.error())};
    if (resolved->cells() > kMaxRangeCells) return std::vector{err(FormulaError::Num)};
    out.reserve(static_cast<std::size_t>(resolved->cells()));
    QIV_TRY(c.cx.visit_range(*resolved, [&](const FormulaValue& v) { out.push_back(v); }));
    return out;
  }
  FormulaValue v = QIV_TRY(c.cx.formula_eval_expr(*c.args[i], c.sheet));
  // The array belongs to the local v, so its values can be moved out instead of copied.
  if (auto* a = std::get_if<formula_value::Array>(&v.v)) return std::move(a->values);
  out.push_back(std::move(v));
  return out;
}

// A whole number from a number, clamped first and truncated toward zero.
double clamp_trunc(double x, double low, double high) {
  // NaN would pass through clamp unchanged, and casting it to an integer later is undefined. Zero
  // lies within the limits of all callers.
  if (std::isnan(x)) return 0;
  return std::trunc(std::clamp(x, low, high));
}

// Characters of a text as byte offsets: offsets[k] is where character k starts.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  utf8::for_each_char(text, [&](const utf8::Char& ch) { offsets.push_back(ch.offset); });
  // The extra entry for the end of the text makes size() - 1 the character count and lets a slice
  // end after the last character. For "aé" the offsets are 0, 1 and 3.
  offsets.push_back(text.size());
  return offsets;
}

// Characters [from, from + count) of the text, clipped to its length.
std::string char_slice(std::string_view text, double from, double count) {
  const auto offsets = char_offsets(text);
  const double length = static_cast<double>(offsets.size() - 1);
  // The clipping is done on doubles before the casts, so large counts can't overflow an index. For
  // "abc" with from 1 and count 5, first is 1 and last is min(6, 3) = 3, which gives "bc". A start
  // past the end gives an empty text. Callers pass whole numbers.
  const double first = std::min(std::max(from, 0.0), length);
  const double last = std::min(first + std::max(count, 0.0), length);
  return std::string(text.substr(offsets[static_cast<std::size_t>(first)],
                                 offsets[static_cast<std::size_t>(last)] - offsets[static_cast<std::size_t>(first)]));
}

// Only the chosen branch is evaluated, so an error or an unsupported call in the other one has no
// effect. With one argument the condition itself is the result, and a false condition without a
// third argument gives FALSE.
EvalOutcome fn_if(const Call& c) {
  if (c.size() == 0) return err(FormulaError::Value);
  auto cond = value_to_bool(QIV_TRY(c.scalar(0)));
  if (!cond) return err(cond.error());
  if (c.size() == 1) return FormulaValue::boolean(*cond);
  if (*cond) return c.scalar(1);
  if (c.size() == 2) return FormulaValue::boolean(false);
  return c.scalar(2);
}

// The walk doesn't stop when the result is settled, because a later value that can't become a
// boolean must still turn the result into its error. Empty values are skipped; if nothing else is
// found, AND stays true and OR stays false.
EvalOutcome fn_and_or(const Call& c, bool is_and) {
  bool result = is_and;
  std::optional<FormulaError> failed;
  QIV_TRY(collect_arguments(c, [&](const FormulaValue& v, bool) {
    if (v.is_empty()) return true;
    auto b = value_to_bool(v);
    if (!b) {
      failed = b.error();
      return false;
    }
    result = is_and ? (result && *b) : (result || *b);
    return true;
  }));
  if (failed) return err(*failed);
  return FormulaValue::boolean(result);
}

// Only error values are replaced. An EvalStop from the first argument still ends the whole call,
// and the second argument is evaluated only when it is needed.
EvalOutcome fn_iferror(const Call& c) {
  if (c.size() == 0) return err(FormulaError::Value);
  FormulaValue v = QIV_TRY(c.scalar(0));
  if (!v.as_error()) return v;
  if (c.size() < 2) return FormulaValue::empty();
  return c.scalar(1);
}

EvalOutcome fn_sum(const Call& c) {
  // Negative zero leaves every addend as it is: -0.0 + -0.0 stays -0.0, while a start at 0.0 would
  // turn it into 0.0.
  double sum = -0.0;
  auto failed = QIV_TRY(collect_numbers(c, [&](double x) { sum += x; }));
  if (failed) return err(*failed);
  return finite_number(sum);
}

EvalOutcome fn_product(const Call& c) {
  double product = 1;
  auto failed = QIV_TRY(collect_numbers(c, [&](double x) { product *= x; }));
  if (failed) return err(*failed);
  return finite_number(product);
}

EvalOutcome fn_average(const Call& c) {
  double sum = -0.0;
  // Counts just the numbers taken, so skipped texts and blanks in a range don't pull the average
  // down.
  std::size_t n = 0;
  auto failed = QIV_TRY(collect_numbers(c, [&](double x) {
    sum += x;
    ++n;
  }));
  if (failed) return err(*failed);
  if (n == 0) return err(FormulaError::Div0);
  return finite_number(sum / static_cast<double>(n));
}

EvalOutcome fn_min_max(const Call& c, bool is_min) {
  // Stays empty until the first number arrives. Starting from 0 instead would make MAX(-5, -2)
  // give 0 rather than -2. Without any number the result is 0.
  std::optional<double> best;
  auto failed = QIV_TRY(collect_numbers(c, [&](double x) {
    if (!best || (is_min ? x < *best : x > *best)) best = x;
  }));
  if (failed) return err(*failed);
  return FormulaValue::number(best.value_or(0));
}

// Uses collect_arguments rather than collect_numbers, because an error or a text that is no number
// must be passed over, not end the count. Texts and booleans follow the same direct rule:
// COUNT("3", "x", TRUE) is 2.
EvalOutcome fn_count(const Call& c) {
  double n = 0;
  QIV_TRY(collect_arguments(c, [&](const FormulaValue& v, bool direct) {
    if (v.as_number()) {
      ++n;
    } else if (direct && (v.as_bool() || (v.as_text() && number_text_parse(*v.as_text())))) {
      ++n;
    }
    return true;
  }));
  return FormulaValue::number(n);
}

// Errors and empty texts count as well, as only truly empty values are left out.
EvalOutcome fn_counta(const Call& c) {
  double n = 0;
  QIV_TRY(collect_arguments(c, [&](const FormulaValue& v, bool) {
    if (!v.is_empty()) ++n;
    return true;
  }));
  return FormulaValue::number(n);
}

// An empty text counts as blank here although COUNTA counts it as filled, so the two results can
// overlap.
EvalOutcome fn_countblank(const Call& c) {
  double n = 0;
  QIV_TRY(collect_arguments(c, [&](const FormulaValue& v, bool) {
    if (v.is_empty() || (v.as_text() && v.as_text()->empty())) ++n;
    return true;
  }));
  return FormulaValue::number(n);
}

// Shared frame of INT, ABS and SQRT: f gets the converted first argument, and further arguments
// are never evaluated.
template <typename F>
EvalOutcome one_number(const Call& c, F&& f) {
  if (c.size() == 0) return err(FormulaError::Value);
  QIV_FORMULA_NUMBER(x, c, 0);
  return f(x);
}

EvalOutcome fn_mod(const Call& c) {
  if (c.size() < 2) return err(FormulaError::Value);
  QIV_FORMULA_NUMBER(x, c, 0);
  QIV_FORMULA_NUMBER(d, c, 1);
  if (d == 0) return err(FormulaError::Div0);
  // Floor rather than truncation gives the result the sign of the divisor. MOD(-3, 2): -1.5 floors
  // to -2, and -3 + 4 = 1. MOD(3, -2): the floor is again -2, and 3 - 4 = -1.
  return finite_number(x - std::floor(x / d) * d);
}

EvalOutcome fn_power(const Call& c) {
  if (c.size() < 2) return err(FormulaError::Value);
  QIV_FORMULA_NUMBER(x, c, 0);
  QIV_FORMULA_NUMBER(y, c, 1);
  // pow can give infinity or NaN, as for 0 to the power -1 or -1 to the power 0.5, so the result
  // goes through finite_number.
  return finite_number(std::pow(x, y));
}

// Nearest takes halves away from zero, Up rounds away from zero and Down toward zero, whatever the
// sign.
enum class RoundMode { Nearest, Up, Down };

// Scales by a power of ten, rounds to a whole number and scales back. Negative digits work on the
// left of the point: for ROUND(1234, -2) the scaled 12.34 becomes 12 and the result 1200. Without
// a second argument the factor stays 1.
EvalOutcome fn_round(const Call& c, RoundMode mode) {
  if (c.size() == 0) return err(FormulaError::Value);
  QIV_FORMULA_NUMBER(x, c, 0);
  double f = 1;
  if (c.size() >= 2) {
    QIV_FORMULA_NUMBER(d, c, 1);
    f = std::pow(10.0, clamp_trunc(d, -2147483648.0, 2147483647.0));
  }
  const double y = x * f;
  double whole = 0;
  switch (mode) {
    case RoundMode::Nearest:
      whole = std::round(y);
      // A product that rounded onto a half decides by its exact value:
      // 2.675 is stored just below it, so 2.675 * 100 lies below 267.5 and
      // ROUND(2.675, 2) is 2.67, although the floating product reads 267.5.
      if (std::fabs(y - std::trunc(y)) == 0.5) {
        // fma computes x * f - y with a single rounding, so it recovers the part the product lost.
        // A residual of the opposite sign to y means the exact product lies closer to zero than
        // the half, so the half must not round away. This holds for negative values too.
        const double residual = std::fma(x, f, -y);
        if (residual != 0 && std::signbit(residual) != std::signbit(y)) whole = std::trunc(y);
      }
      break;
    case RoundMode::Up:
      // Rounding the magnitude and putting the sign back makes both signs behave alike: -2.1
      // becomes ceil(2.1) = 3, then -3. A plain ceil would give -2.
      whole = std::copysign(std::ceil(std::fabs(y)), x);
      break;
    case RoundMode::Down:
      whole = std::copysign(std::floor(std::fabs(y)), x);
      break;
  }
  return finite_number(whole / f);
}

EvalOutcome fn_len(const Call& c) {
  if (c.size() == 0) return err(FormulaError::Value);
  QIV_FORMULA_TEXT(t, c, 0);
  return FormulaValue::number(static_cast<double>(utf8::char_count(t)));
}

// The count defaults to 1, and a negative one is clamped to 0 and gives an empty text.
EvalOutcome fn_left_right(const Call& c, bool left) {
  if (c.size() == 0) return err(FormulaError::Value);
  QIV_FORMULA_TEXT(t, c, 0);
  double count = 1;
  if (c.size() >= 2) {
    QIV_FORMULA_NUMBER(n, c, 1);
    count = clamp_trunc(n, 0, 4294967295.0);
  }
  if (left) return FormulaValue::text(char_slice(t, 0, count));
  const double length = static_cast<double>(utf8::char_count(t));
  // A count beyond the length takes the whole text: RIGHT("abc", 5) starts at max(0, 3 - 5) = 0.
  return FormulaValue::text(char_slice(t, std::max(0.0, length - count), count));
}

EvalOutcome fn_mid(const Call& c) {
  if (c.size() < 3) return err(FormulaError::Value);
  QIV_FORMULA_TEXT(t, c, 0);
  QIV_FORMULA_NUMBER(s, c, 1);
  QIV_FORMULA_NUMBER(n, c, 2);
  // Positions start at 1. A smaller start is moved to 1 without shortening the count, so
  // MID("abcd", -1, 2) is "ab".
  const double start = std::max(clamp_trunc(s, -4294967296.0, 4294967296.0), 1.0);
  return FormulaValue::text(char_slice(t, start - 1, clamp_trunc(n, 0, 4294967295.0)));
}

EvalOutcome fn_trim(const Call& c) {
  if (c.size() == 0) return err(FormulaError::Value);
  QIV_FORMULA_TEXT(t, c, 0);
  std::string out;
  // Joining the words with single spaces drops white space at both ends and shrinks inner runs: "
  // a   b " becomes "a b".
  for (const auto word : split_unicode_whitespace(t)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return FormulaValue::text(std::move(out));
}

EvalOutcome fn_case(const Call& c, bool upper) {
  if (c.size() == 0) return err(FormulaError::Value);
  QIV_FORMULA_TEXT(t, c, 0);
  return FormulaValue::text(upper ? to_upper_full(t) : to_lower_full(t));
}

// Goes through collect_arguments instead of scalar, so a range or array adds all its values in
// turn. The first value that can't become text decides the error.
EvalOutcome fn_concat(const Call& c) {
  std::string out;
  std::optional<FormulaError> failed;
  QIV_TRY(collect_arguments(c, [&](const FormulaValue& v, bool) {
    auto t = value_to_text(v);
    if (!t) {
      failed = t.error();
      return false;
    }
    out += *t;
    return true;
  }));
  if (failed) return err(*failed);
  return FormulaValue::text(std::move(out));
}

// A criterion of SUMIF, COUNTIF and AVERAGEIF.
struct Criterion {
  std::optional<std::string> op;  // none: equality without an operator
  FormulaValue operand;

  static Criterion of(const FormulaValue& criterion) {
    Criterion k;
    const std::string* t = criterion.as_text();
    if (!t) {
      k.operand = criterion;
      return k;
    }
    // The two-character operators must come first; otherwise "<=5" would be read as "<" with the
    // operand "=5". For ">=10" the operand becomes the number 10, and for "<>abc" it stays the
    // text "abc".
    for (const std::string_view op : {"<=", ">=", "<>", "<", "=", ">"}) {
      if (t->starts_with(op)) {
        k.op = std::string(op);
        const std::string rest = t->substr(op.size());
        if (auto x = number_text_parse(rest)) {
          k.operand = FormulaValue::number(*x);
        } else {
          k.operand = FormulaValue::text(rest);
        }
        return k;
      }
    }
    // A plain text that reads as a number is compared as one, so the criterion "10" looks for the
    // number 10.
    if (auto x = number_text_parse(*t)) {
      k.operand = FormulaValue::number(*x);
    } else {
      k.operand = criterion;
    }
    return k;
  }

  bool matches(const FormulaValue& v) const {
    if (!op) return value_equals(v, operand);
    // With an operator, a blank can match nothing but "<>".
    if (v.is_empty() && *op != "<>") return false;
    const FormulaValue r = formula_apply_operator(*op, v, operand);
    const bool* b = r.as_bool();
    // Anything other than a boolean from the comparison counts as no match, so it doesn't fail the
    // whole function.
    return b && *b;
  }
};

enum class Conditional { Sum, Count, Average };

// Tests each value of the first argument and adds the value at the same position of the third.
// Pairing is by place in the flattened lists, not by cell address.
EvalOutcome fn_conditional(const Call& c, Conditional kind) {
  if (c.size() < 2) return err(FormulaError::Value);
  const std::vector<FormulaValue> range = QIV_TRY(flatten(c, 0));
  const Criterion criterion = Criterion::of(QIV_TRY(c.scalar(1)));
  std::vector<FormulaValue> sum_list;
  // COUNTIF never evaluates a third argument; the other two fall back to summing the tested values
  // when it is absent.
  const bool own = kind == Conditional::Count || c.size() < 3;
  if (!own) sum_list = QIV_TRY(flatten(c, 2));
  const std::vector<FormulaValue>& sums = own ? range : sum_list;
  double total = -0.0;
  double count = 0;
  for (std::size_t i = 0; i < range.size(); ++i) {
    if (!criterion.matches(range[i])) continue;
    ++count;
    // The list to add from may be shorter than the tested one; matches past its end add nothing,
    // nor do values that aren't numbers.
    if (i < sums.size()) {
      if (const double* x = sums[i].as_number()) total += *x;
    }
  }
  switch (kind) {
    case Conditional::Sum:
      return finite_number(total);
    case Conditional::Count:
      return FormulaValue::number(count);
    case Conditional::Average:
      if (count == 0) return err(FormulaError::Div0);
      return finite_number(total / count);
  }
  return err(FormulaError::Value);
}

EvalOutcome fn_match(const Call& c) {
  if (c.size() == 0) return err(FormulaError::Value);
  if (c.size() == 1) return err(FormulaError::NA);
  const FormulaValue x = QIV_TRY(c.scalar(0));
  const std::vector<FormulaValue> list = QIV_TRY(flatten(c, 1));
  // Any positive type looks for values up to x and any negative type for values from x upward; 0
  // asks for the first equal value. Results are positions counted from 1.
  double type = 1;
  if (c.size() >= 3) {
    QIV_FORMULA_NUMBER(m, c, 2);
    type = m;
  }
  if (type == 0) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (value_equals(list[i], x)) return FormulaValue::number(static_cast<double>(i + 1));
    }
    return err(FormulaError::NA);
  }
  // Takes the last item of the first run that fits, which relies on the list being sorted:
  // ascending for a positive type, descending for a negative one. For 25 in 10, 20, 30 with type
  // 1, the items 10 and 20 fit, 30 ends the run, and the result is 2. Items before the first fit
  // are skipped.
  std::optional<std::size_t> candidate;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ValueOrder o = value_compare(list[i], x);
    const bool takes = type > 0 ? (o == ValueOrder::Less || o == ValueOrder::Equal)
                                : (o == ValueOrder::Equal || o == ValueOrder::Greater);
    if (takes) {
      candidate = i;
    } else if (candidate) {
      break;
    }
  }
  if (!candidate) return err(FormulaError::NA);
  return FormulaValue::number(static_cast<double>(*candidate + 1));
}

// The rows of a range argument for INDEX and VLOOKUP.
std::expected<ResolvedRange, FormulaError> table_of(const Call& c, const Range& range) {
  // The kMaxRangeCells limit isn't applied here, because INDEX reads a single cell and VLOOKUP
  // walks one column cell by cell.
  return c.cx.resolve(range, c.sheet);
}

// Works on the written range rather than its values, so a first argument of any other form is a
// Ref error and just the selected cell is evaluated.
EvalOutcome fn_index(const Call& c) {
  const Range* range = c.size() ? c.range(0) : nullptr;
  if (!range) return err(FormulaError::Ref);
  auto r = table_of(c, *range);
  if (!r) return err(r.error());
  if (c.size() == 1) return err(FormulaError::Value);
  QIV_FORMULA_NUMBER(n_raw, c, 1);
  const double n = clamp_trunc(n_raw, 0, 4294967295.0);
  double k = 0;
  if (c.size() >= 3) {
    QIV_FORMULA_NUMBER(k_raw, c, 2);
    k = clamp_trunc(k_raw, 0, 4294967295.0);
  }
  // Both ends are inclusive, hence the + 1. An empty range is treated as one row, without using
  // its row bounds.
  const double rows = r->empty ? 1 : static_cast<double>(r->last_row - r->first_row) + 1;
  const double columns = static_cast<double>(r->last_column - r->first_column) + 1;
  double row_offset = 0;
  double column_offset = 0;
  // In a single row the first index picks the column when none is given: INDEX(A1:D1, 3) gets
  // column offset 2, which is C1.
  if (rows == 1 && k == 0) {
    column_offset = n - 1;
  } else {
    if (n == 0 && k == 0) return err(FormulaError::Ref);
    // A zero in just one of the two indexes stands for the first row or column, so INDEX(A1:C5, 0,
    // 2) reads B1.
    row_offset = n == 0 ? 0 : n - 1;
    column_offset = k == 0 ? 0 : k - 1;
  }
  // Must come before the casts, which need offsets inside the range. A first index of 0 on a
  // single row arrives here as column offset -1.
  if (row_offset < 0 || column_offset < 0 || row_offset >= rows || column_offset >= columns) {
    return err(FormulaError::Ref);
  }
  return c.cx.formula_eval_cell(r->sheet, r->first_row + static_cast<std::uint32_t>(row_offset),
                   r->first_column + static_cast<std::uint32_t>(column_offset));
}

EvalOutcome fn_vlookup(const Call& c) {
  if (c.size() == 0) return err(FormulaError::Value);
  const FormulaValue x = QIV_TRY(c.scalar(0));
  const Range* range = c.size() >= 3 ? c.range(1) : nullptr;
  if (!range) return err(FormulaError::Value);
  QIV_FORMULA_NUMBER(k_raw, c, 2);
  // Approximate search is the default; a fourth argument that converts to false asks for equal
  // values only.
  bool exact = false;
  if (c.size() >= 4) {
    auto b = value_to_bool(QIV_TRY(c.scalar(3)));
    exact = b && !*b;
  }
  auto r = table_of(c, *range);
  if (!r) return err(r.error());
  const double k = clamp_trunc(k_raw, 0, 4294967295.0);
  // The column number counts from 1 and is checked before the search, so a bad one is a Ref error
  // even if the key would not be found.
  if (k == 0 || k > static_cast<double>(r->last_column - r->first_column) + 1) return err(FormulaError::Ref);
  std::optional<std::uint32_t> selected;
  if (!r->empty) {
    // The end is tested at the bottom, after the last row has been handled. A condition row <=
    // last_row would never turn false if last_row were the largest 32-bit value.
    for (std::uint32_t row = r->first_row;; ++row) {
      const FormulaValue v = QIV_TRY(c.cx.formula_eval_cell(r->sheet, row, r->first_column));
      // An equal key ends the walk in both modes, so the first of several equal keys wins.
      if (value_equals(v, x)) {
        selected = row;
        break;
      }
      // Remembers the latest row whose key isn't above x and, unlike MATCH, keeps going past
      // larger keys. For 25 in 10, 20, 30 the row of 20 is selected; in 10, 30, 20 it is the third
      // row.
      if (!exact) {
        const ValueOrder o = value_compare(v, x);
        if (o == ValueOrder::Less || o == ValueOrder::Equal) selected = row;
      }
      if (row == r->last_row) break;
    }
  }
  if (!selected) return err(FormulaError::NA);
  return c.cx.formula_eval_cell(r->sheet, *selected, r->first_column + static_cast<std::uint32_t>(k) - 1);
}

using Function = std::function<EvalOutcome(const Call&)>;

// The table is built on the first call and shared afterwards. Its string_view keys point at
// literals, which live as long as the program. Lookup is by exact spelling, so names must arrive
// in upper case.
const std::unordered_map<std::string_view, Function>& functions() {
  static const std::unordered_map<std::string_view, Function> table = {
      {"IF", fn_if},
      {"AND", [](const Call& c) { return fn_and_or(c, true); }},
      {"OR", [](const Call& c) { return fn_and_or(c, false); }},
      {"NOT",
       [](const Call& c) -> EvalOutcome {
         // The lambda names its return type because it returns plain values as well as the
         // EvalStop that QIV_TRY may pass on.
         if (c.size() == 0) return err(FormulaError::Value);
         auto b = value_to_bool(QIV_TRY(c.scalar(0)));
         if (!b) return err(b.error());
         return FormulaValue::boolean(!*b);
       }},
      {"IFERROR", fn_iferror},
      {"SUM", fn_sum},
      {"PRODUCT", fn_product},
      {"AVERAGE", fn_average},
      {"MIN", [](const Call& c) { return fn_min_max(c, true); }},
      {"MAX", [](const Call& c) { return fn_min_max(c, false); }},
      {"COUNT", fn_count},
      {"COUNTA", fn_counta},
      {"COUNTBLANK", fn_countblank},
      {"INT", [](const Call& c) { return one_number(c, [](double x) { return finite_number(std::floor(x)); }); }},
      {"ABS", [](const Call& c) { return one_number(c, [](double x) { return finite_number(std::fabs(x)); }); }},
      {"MOD", fn_mod},
      {"SQRT",
       [](const Call& c) {
         return one_number(c, [](double x) { return x < 0 ? err(FormulaError::Num) : finite_number(std::sqrt(x)); });
       }},
      {"POWER", fn_power},
      {"ROUND", [](const Call& c) { return fn_round(c, RoundMode::Nearest); }},
      {"ROUNDUP", [](const Call& c) { return fn_round(c, RoundMode::Up); }},
      {"ROUNDDOWN", [](const Call& c) { return fn_round(c, RoundMode::Down); }},
      {"LEN", fn_len},
      {"LEFT", [](const Call& c) { return fn_left_right(c, true); }},
      {"RIGHT", [](const Call& c) { return fn_left_right(c, false); }},
      {"MID", fn_mid},
      {"TRIM", fn_trim},
      {"UPPER", [](const Call& c) { return fn_case(c, true); }},
      {"LOWER", [](const Call& c) { return fn_case(c, false); }},
      {"CONCAT", fn_concat},
      {"CONCATENATE", fn_concat},
      {"SUMIF", [](const Call& c) { return fn_conditional(c, Conditional::Sum); }},
      {"COUNTIF", [](const Call& c) { return fn_conditional(c, Conditional::Count); }},
      {"AVERAGEIF", [](const Call& c) { return fn_conditional(c, Conditional::Average); }},
      {"MATCH", fn_match},
      {"INDEX", fn_index},
      {"VLOOKUP", fn_vlookup},
  };
  return table;
}

}  // namespace

// Entry point for function calls in formulas. An unknown name is reported as Unsupported and not
// as an error value, so the cell keeps the value it has.
EvalOutcome formula_call_function(EvalContext& context, const formula_expr::Call& call, std::size_t sheet) {
  const auto& table = functions();
  auto it = table.find(call.name);
  if (it == table.end()) return std::unexpected(EvalStop::Unsupported);
  // The temporary Call lives until the function has returned, which is long enough for the
  // references it holds.
  return it->second(Call{context, call.args, sheet});
}

}  // namespace qiv::files

// The formula language: tokens and trees, evaluation, the functions and the
// rewriting of references, as tables of their edge cases.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "qiv/files/cell_text.hpp"
#include "qiv/files/office/formula_eval.hpp"
#include "qiv/files/office/formula_rewrite.hpp"
#include "qiv/files/office/formula_syntax.hpp"

namespace qiv::files {
namespace {

// The value a formula cell holds before evaluation: a cell left unchanged
// still shows it.
const CellValue kOld = cell_value::Text{"old"};

// The three fields of a Cell are its formula, its value and its number format. With no formula the
// cell is a constant, and the empty braces leave the default format, so only a case that needs
// another format builds its Cell by hand.
Cell num(double x) { return Cell{std::nullopt, cell_value::Number{x}, {}}; }
Cell txt(std::string t) { return Cell{std::nullopt, cell_value::Text{std::move(t)}, {}}; }
Cell boolean(bool b) { return Cell{std::nullopt, cell_value::Bool{b}, {}}; }
Cell error_cell(std::string e) { return Cell{std::nullopt, cell_value::Error{std::move(e)}, {}}; }
// The formula text goes in without a leading "=".
Cell formula(std::string f) { return Cell{std::move(f), kOld, {}}; }

using Cells = std::vector<std::pair<std::string, Cell>>;

// Each name must be a readable cell reference, as the parse result is dereferenced unchecked. A
// name that comes twice keeps its last cell, and cells not named stay as they are.
void put(Sheet& sheet, const Cells& cells) {
  for (const auto& [name, c] : cells) sheet.cells[*cell_ref_parse(name)] = c;
}

// A value as the tables write it: numbers in the plain form, texts quoted,
// TRUE/FALSE, error texts, "" for Empty.
std::string shown(const CellValue& v) {
  // Only texts get quotes, which is how a table tells the text "\"2\"" from the number "2". Quotes
  // inside the text are not doubled.
  if (const auto* t = std::get_if<cell_value::Text>(&v)) return "\"" + t->text + "\"";
  return cell_value_to_text(v, {});
}

// A position with no cell gives "-", which differs from the "" of a cell that exists with an empty
// value.
std::string at(const Workbook& w, std::size_t sheet, std::string_view name) {
  auto it = w.sheets[sheet].cells.find(*cell_ref_parse(name));
  return it == w.sheets[sheet].cells.end() ? "-" : shown(it->second.value);
}

// The value `f` stores in Z1 of Sheet1 beside `cells` (and Data's `data`).
std::string eval(std::string_view f, const Cells& cells = {}, const Cells& data = {}) {
  // Each call builds its own workbook, so no case sees cells that another case left behind.
  Workbook w;
  w.sheets.resize(2);
  w.sheets[0].name = "Sheet1";
  w.sheets[1].name = "Data";
  put(w.sheets[0], cells);
  put(w.sheets[1], data);
  // The formula goes in after the case's cells and would replace a Z1 among them. Column Z also
  // keeps it clear of the small ranges the cases read, such as A1:C3 or A:A, which would otherwise
  // contain the formula that reads them.
  w.sheets[0].cells[*cell_ref_parse("Z1")] = formula(std::string(f));
  recalculate_workbook(w);
  return at(w, 0, "Z1");
}

// The cells default to none, so a row whose formula reads nothing gives just two strings.
struct Case {
  std::string formula, expect;
  Cells cells{};
};

// All rows share one assertion, so the formula is streamed into the message to tell which row
// failed. The data cells go to the Data sheet of every case alike.
void run_table(const std::vector<Case>& cases, const Cells& data = {}) {
  for (const auto& c : cases) EXPECT_EQ(eval(c.formula, c.cells, data), c.expect) << c.formula;
}

// The tree fully bracketed: (2^3)^2 is "((2^3)^2)", -2 "(-2)", 50% "(50%)",
// SUM(A1:B2) "SUM(A1:B2)".
void tree_text(const FormulaExpr& e, std::string& out);

// The sheet name is written without quotes, so the tree of 'It''s'!A1 reads It's!A1 and shows the
// name as it was decoded.
std::string tree_sheet_prefix(const std::optional<std::string>& sheet) { return sheet ? *sheet + "!" : std::string(); }

// A visitor over the node types of a formula tree. It holds a reference to the output, so the
// visitors made at deeper levels append to the same string in reading order.
struct TreeText {
  std::string& out;
  void operator()(const formula_expr::Number& n) const { out += number_to_text(n.value); }
  void operator()(const formula_expr::Text& t) const { out += "\"" + t.text + "\""; }
  void operator()(const formula_expr::Bool& b) const { out += b.value ? "TRUE" : "FALSE"; }
  void operator()(const formula_expr::Cell& c) const { out += tree_sheet_prefix(c.sheet) + cell_name(c.row, c.column); }
  void operator()(const formula_expr::Range& r) const {
    out += tree_sheet_prefix(r.sheet);
    // A range without a first row covers whole columns and shows letters alone. Testing the first
    // row decides for both, so a range with a first row must also have a last one.
    if (r.first_row) {
      out += cell_name(*r.first_row, r.first_column) + ":" + cell_name(*r.last_row, r.last_column);
    } else {
      out += column_letters(r.first_column) + ":" + column_letters(r.last_column);
    }
  }
  void operator()(const formula_expr::Negate& n) const {
    out += "(-";
    tree_text(*n.operand, out);
    out += ")";
  }
  void operator()(const formula_expr::Percent& p) const {
    out += "(";
    tree_text(*p.operand, out);
    out += "%)";
  }
  void operator()(const formula_expr::Binary& b) const {
    // A run of operators of equal rank is one node: a first operand and a list of operator and
    // operand pairs. Opening one bracket per pair and closing one after each operand shows it as
    // left-associative: 1-2-3 has two pairs, so "((1", then "-2)", then "-3)".
    out.append(b.rest.size(), '(');
    tree_text(*b.first, out);
    for (const auto& [op, operand] : b.rest) {
      out += op;
      tree_text(*operand, out);
      out += ")";
    }
  }
  void operator()(const formula_expr::Call& c) const {
    out += c.name + "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      if (i) out += ",";
      tree_text(*c.args[i], out);
    }
    out += ")";
  }
};

// Declared ahead of TreeText because the two call each other: this picks the overload for a node,
// and the overload comes back here for the node's operands.
void tree_text(const FormulaExpr& e, std::string& out) { std::visit(TreeText{out}, e.node); }

// A formula that cannot be read gives the word "unreadable", so accepted and refused formulas fit
// in one table.
std::string tree(std::string_view f) {
  auto e = formula_read(f);
  if (!e) return "unreadable";
  std::string out;
  tree_text(*e, out);
  return out;
}

TEST(FormulaSyntaxTest, Tokens) {
  // A space before the bracket must not change the tokens. Their offsets are left out of the
  // comparison, since the space shifts them.
  const auto a = formula_tokenize("SUM (A1)").value();
  const auto b = formula_tokenize("SUM(A1)").value();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].text, b[i].text);
  }
  // The token's text is the reference alone and its sheet is the name with the quotes undone, but
  // its offsets cover both. The quoted name begins at 2, the "!" is at 9 and $A$1 fills 10 to 13,
  // so the end, one past the last character, is 14. Rewriting needs that whole span to replace a
  // sheet name.
  const auto q = formula_tokenize("1+'It''s'!$A$1").value();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2].text, "$A$1");
  EXPECT_EQ(q[2].sheet, "It's");
  EXPECT_EQ(q[2].start, 2u);
  EXPECT_EQ(q[2].end, 14u);
  // The tokenizer accepts a sheet with nothing behind it as one token with an empty text. Refusing
  // it is left to the reader, where the Trees table has "Data!" as unreadable.
  const auto d = formula_tokenize("Data!").value();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].text, "");
  EXPECT_EQ(d[0].sheet, "Data");
  const auto s = formula_tokenize(R"("a""b")").value();
  EXPECT_EQ(s[0].text, "a\"b");
  // These fail in the tokenizer already, before any grammar is applied: open quotes, a number with
  // two points, a quoted name without a reference, error texts and characters that start no token.
  for (const std::string_view bad : {"\"abc", "1.2.3", "'Data'", "'Data'!", "#REF!+1", "{1,2}", "A1?", "!A1", "[x]"}) {
    EXPECT_FALSE(formula_tokenize(bad)) << bad;
  }
}

TEST(FormulaSyntaxTest, Trees) {
  // The precedence these rows fix: minus in front binds tighter than ^, so -2^2 is (-2)^2, but
  // looser than %, so -5% is -(5%). Operators of equal rank group to the left, ^ included. Ranges
  // come out with their corners in order, B5:A1 as A1:B5, and the sheet in front of the first
  // corner is the one kept. Function names are upper-cased and lose an _xlfn. prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2^3^2", "((2^3)^2)"},
      {"-2^2", "((-2)^2)"},
      {"1-2-3", "((1-2)-3)"},
      {"1+2*3", "(1+(2*3))"},
      {"2*-3", "(2*(-3))"},
      {"10%%", "((10%)%)"},
      {"-5%", "(-(5%))"},
      {"1<2<3", "((1<2)<3)"},
      {"\"a\"&1+2", "(\"a\"&(1+2))"},
      {"1e5", "100000"},
      {"1E+5", "100000"},
      {"5.", "5"},
      {".5", "0.5"},
      {"sum(1,2)", "SUM(1,2)"},
      {"_xlfn.SUM(1,2)", "SUM(1,2)"},
      {"_xlfn.CONCAT(\"a\")", "CONCAT(\"a\")"},
      {"SUM()", "SUM()"},
      {"TRUE", "TRUE"},
      {"true", "TRUE"},
      {"True", "TRUE"},
      {"TRUE()", "TRUE()"},
      {"B5:A1", "A1:B5"},
      {"A1 : B2", "A1:B2"},
      {"C:A", "A:C"},
      {"$A:$C", "A:C"},
      {"A:ZZZ", "A:ZZZ"},
      {"Sheet1!A1:B2", "Sheet1!A1:B2"},
      {"Sheet1!A1:Other!B2", "Sheet1!A1:B2"},
      {"Data!$B$2", "Data!B2"},
      {"'It''s'!A1", "It's!A1"},
      {"1e", "unreadable"},
      {"SUM(1,)", "unreadable"},
      {"IF(A1,,2)", "unreadable"},
      {"Sheet1!TRUE", "unreadable"},
      {"A1:C", "unreadable"},
      {"A1:5", "unreadable"},
      {"1:3", "unreadable"},
      {"XFE1", "unreadable"},
      {"1 2", "unreadable"},
      {"A1 B1", "unreadable"},
      {"FOO", "unreadable"},
      {"Data!", "unreadable"},
  };
  for (const auto& [f, expect] : cases) EXPECT_EQ(tree(f), expect) << f;
}

TEST(FormulaSyntaxTest, NestingPastTheLimitIsUnreadableNotACrash) {
  // Builds "((1))" for a depth of 2. Brackets leave no node of their own, so an accepted nesting
  // shows as plain "1".
  auto nested = [](std::size_t depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
  EXPECT_EQ(tree(nested(kMaxFormulaNesting)), "1");
  EXPECT_EQ(tree(nested(kMaxFormulaNesting + 1)), "unreadable");
  EXPECT_EQ(tree(nested(10'000)), "unreadable");
  // Function arguments and leading minus signs nest as brackets do, so each needs a case to show
  // that the limit holds on that path too.
  std::string calls;
  for (int i = 0; i < 10'000; ++i) calls += "ABS(";
  calls += "1" + std::string(10'000, ')');
  EXPECT_EQ(tree(calls), "unreadable");
  EXPECT_EQ(tree(std::string(10'000, '-') + "1"), "unreadable");
  // A long run of one operator is a chain, not nesting: it reads and computes.
  std::string sum = "1";
  // The result is 1 plus 5,000 ones, 5001.
  for (int i = 0; i < 5'000; ++i) sum += "+1";
  EXPECT_EQ(eval(sum), "5001");
  // Through evaluation, a formula nested too deep is treated like other unreadable ones: the cell
  // keeps its value.
  EXPECT_EQ(eval(nested(10'000)), "\"old\"");
}

// Arithmetic converts text that reads as a number, so "1"+1 is 2, but a comparison does not: "1"=1
// is FALSE, and "10"<9 is FALSE because the text is not taken as 10. A missing cell counts as 0 in
// a sum and as nothing when joined with &. Of two failing operands the left one gives the error,
// so 1/0+"abc" is #DIV/0!.
TEST(FormulaEvalTest, OperatorsAndConversions) {
  // A range used as a single value is #VALUE! unless it is one cell, as in A1:A1+1. A1:Z40000
  // spans 26 * 40,000 = 1,040,000 cells and expects #NUM!. An error text that is not a known one,
  // #BOGUS!, comes out of a calculation as #VALUE!. Joining a date cell uses its number, 45658,
  // and not its date form.
  run_table({
      {"1+2*3", "7"},
      {"(1+2)*3", "9"},
      {"2^3^2", "64"},
      {"-2^2", "4"},
      {"2*-3", "-6"},
      {"--3", "3"},
      {"50%", "0.5"},
      {"10%%", "0.001"},
      {"1-2-3", "-4"},
      {"1<2<3", "TRUE"},
      {"\"a\"=\"A\"", "TRUE"},
      {"\"abc\"<\"abd\"", "TRUE"},
      {"\"1\"=1", "FALSE"},
      {"\"1\"+1", "2"},
      {"\"10\"<9", "FALSE"},
      {"\"x\"&1.5&TRUE", "\"x1.5TRUE\""},
      {"\"a\"&A9", "\"a\""},
      {"A9+1", "1"},
      {"A9", "0"},
      {"1/0", "#DIV/0!"},
      {"1/-0", "#DIV/0!"},
      {"(-8)^(1/3)", "#NUM!"},
      {"\"abc\"*2", "#VALUE!"},
      {"A1+1", "#N/A", {{"A1", error_cell("#N/A")}}},
      {"1/0+\"abc\"", "#DIV/0!"},
      {"A1:B2", "#VALUE!"},
      {"A1:A1+1", "5", {{"A1", num(4)}}},
      {"A1:Z40000", "#NUM!"},
      {"\"É\"<=\"é\"", "TRUE"},
      {"\"É\">=\"é\"", "TRUE"},
      {"\"É\"=\"é\"", "FALSE"},
      {"A1+1", "#VALUE!", {{"A1", error_cell("#BOGUS!")}}},
      {"A1", "#NAME?", {{"A1", error_cell("#NAME?")}}},
      {"A1&\"\"", "\"45658\"", {{"A1", Cell{std::nullopt, cell_value::Number{45658}, {NumberFormatKind::Date, 0}}}}},
      // No infinity reaches a cell: an overflow of + - * / is "#NUM!".
      {"1E308*10", "#NUM!"},
      {"1E308+1E308", "#NUM!"},
      {"-1E308-1E308", "#NUM!"},
      {"1E308/1E-300", "#NUM!"},
      {"POWER(10,400)", "#NUM!"},
      {"SUM(1E308,1E308)", "#NUM!"},
      {"A1<1", "TRUE", {{"A1", boolean(false)}}},
      {"A1=A2", "TRUE", {{"A1", boolean(false)}}},
  });
}

TEST(FormulaEvalTest, ReferencesAndSheets) {
  const Cells data = {{"B2", num(7)}};
  // Two kinds of failure are kept apart: a readable formula that names a missing sheet gets #REF!,
  // while one that cannot be read or calls an unsupported function leaves the cell as it was.
  // TRUE() belongs to the second kind although it reads as a call. Whole columns stop at the last
  // used row: with A1 and A10 filled, COUNTBLANK(A:A) sees ten rows and counts 8.
  run_table(
      {
          {"Data!B2", "7"},
          {"data!B2", "7"},
          {"'Data'!B2", "7"},
          {"Missing!A1", "#REF!"},
          {"SUM(Missing!A:A)", "#REF!"},
          {"SUM(A:A)", "10", {{"A1", num(1)}, {"A10", num(9)}}},
          {"COUNTBLANK(A:A)", "8", {{"A1", num(1)}, {"A10", num(9)}}},
          {"FOO(1)", "\"old\""},
          {"A1:5", "\"old\""},
          {"1 2", "\"old\""},
          {"#REF!+1", "\"old\""},
          {"{1,2}", "\"old\""},
          {"\"abc", "\"old\""},
          {"TRUE()", "\"old\""},
          {"_xlfn.CONCAT(\"a\",\"b\")", "\"ab\""},
          {"sum(1,2)", "3"},
      },
      data);
  // A workbook of its own, because eval always names its sheets Sheet1 and Data and this needs a
  // sheet name with an apostrophe.
  Workbook w;
  w.sheets.resize(1);
  w.sheets[0].name = "It's";
  put(w.sheets[0], {{"A1", num(3)}, {"B1", formula("'It''s'!A1*2")}});
  recalculate_workbook(w);
  EXPECT_EQ(at(w, 0, "B1"), "6");
}

TEST(FormulaEvalTest, CyclesUnreadableCellsAndWhatReadsThem) {
  Workbook w;
  w.sheets.resize(1);
  w.sheets[0].name = "S";
  put(w.sheets[0], {
                       {"A1", formula("B1+1")},
                       {"B1", formula("A1+1")},
                       {"C1", formula("C1")},
                       {"D1", formula("FOO(1)")},
                       {"E1", formula("D1+1")},
                       {"F1", formula("SUM(D1:D1)")},
                       {"G1", formula("IFERROR(H1,5)")},
                       {"H1", formula("G1")},
                       {"A2", formula("IF(TRUE,1,FOO())")},
                       {"B2", formula("IF(TRUE,FOO())")},
                       {"C2", formula("A3*2")},
                       {"A3", formula("A4+1")},
                       {"A4", num(1)},
                   });
  recalculate_workbook(w);
  // A1 and B1 read each other and C1 reads itself. Every cell of such a ring gets an error instead
  // of its old value.
  EXPECT_EQ(at(w, 0, "A1"), "#REF!");
  EXPECT_EQ(at(w, 0, "B1"), "#REF!");
  EXPECT_EQ(at(w, 0, "C1"), "#REF!");
  // FOO is unsupported, so D1 keeps its old value, and so does each cell that reads it, whether
  // directly (E1) or through a range (F1). Computing them from the old text would store a result
  // that looks new.
  EXPECT_EQ(at(w, 0, "D1"), "\"old\"");
  EXPECT_EQ(at(w, 0, "E1"), "\"old\"");
  EXPECT_EQ(at(w, 0, "F1"), "\"old\"");
  // G1 meets its cycle through H1, whose #REF! IFERROR turns into 5.
  EXPECT_EQ(at(w, 0, "G1"), "5");
  // H1 read G1 while G1 was still being evaluated and got the cycle's error. It keeps that error
  // even though G1 ends as 5.
  EXPECT_EQ(at(w, 0, "H1"), "#REF!");
  // FOO() parses and matters only when it is evaluated. In A2 it stands in the branch not taken,
  // so the result is 1; in B2 it is the branch taken, so the cell stays as it was.
  EXPECT_EQ(at(w, 0, "A2"), "1");
  EXPECT_EQ(at(w, 0, "B2"), "\"old\"");
  // Read against the evaluation order: the later formula's new value, never its old one.
  EXPECT_EQ(at(w, 0, "C2"), "4");
  // A4 is 1, so A3 is 1+1 = 2 and C2 is 2*2 = 4.
  EXPECT_EQ(at(w, 0, "A3"), "2");
}

TEST(FormulaEvalTest, RangesReadTheNewValuesOfTheFormulasInThem) {
  // A1 reads a range of formulas that are evaluated after it; one of them
  // reads another member of the range.
  Workbook w;
  w.sheets.resize(1);
  w.sheets[0].name = "S";
  put(w.sheets[0], {{"A1", formula("SUM(B1:B4)")},
                    {"B1", formula("B2*10")},
                    {"B2", formula("B3+1")},
                    {"B3", num(2)},
                    {"B4", formula("COUNT(B1:B3)")}});
  recalculate_workbook(w);
  // B3 is 2, B2 is 2+1 = 3, B1 is 3*10 = 30 and B4 counts three numbers, so the sum is 30+3+2+3 =
  // 38. An old value read by mistake would show as a lower sum, since SUM skips texts inside a
  // range.
  EXPECT_EQ(at(w, 0, "A1"), "38");
  EXPECT_EQ(at(w, 0, "B1"), "30");
  EXPECT_EQ(at(w, 0, "B4"), "3");
}

// Carries the workbook through the single untyped argument of a pthread function.
struct ChainRun {
  Workbook* workbook;
};

// Has the signature pthread_create asks for. The workbook stays the test's own: the thread only
// borrows it, and the test reads it again after the join.
void* recalculate_on_thread(void* arg) {
  recalculate_workbook(*static_cast<ChainRun*>(arg)->workbook);
  return nullptr;
}

TEST(FormulaEvalTest, AChainOfAHundredThousandCellsComputesOnASmallStack) {
  constexpr std::uint32_t kCells = 100'000;
  Workbook w;
  w.sheets.resize(1);
  w.sheets[0].name = "S";
  // Every row but the last names the cell below it, so A1 holds "A2" and its value depends on the
  // whole column. Writing r + 1 < kCells leaves the last row free for the constant that ends the
  // chain.
  for (std::uint32_t r = 0; r + 1 < kCells; ++r) w.sheets[0].cells[{r, 0}] = formula(cell_name(r + 1, 0));
  w.sheets[0].cells[{kCells - 1, 0}] = num(1);
  ChainRun run{&w};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 KiB over 100,000 cells is about 5 bytes a cell, so an evaluation that made a nested call
  // for each cell could not fit. Setting the stack size is also why the test uses pthreads
  // directly, as std::thread has no setting for it.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, recalculate_on_thread, &run), 0);
  // The join has to come before the checks: it ends the thread's writes to the workbook and keeps
  // run and w alive for as long as the thread uses them.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(at(w, 0, "A1"), "1");
  // A cell from the middle shows that the value reached the links of the chain and not just its
  // head.
  EXPECT_EQ(at(w, 0, "A50000"), "1");
}

// Values given directly are converted while members of a range are not: SUM(1,"2",TRUE) is 4, but
// a range holding "2" and TRUE sums to 0. A lone reference counts as given directly, so SUM(A1)
// over "2" is 2. COUNT follows the same rule: 1, "2", TRUE and the number in A1 make 4.
TEST(FormulaFunctionsTest, SumsCountsAndLogic) {
  // An empty text counts for COUNTA, which skips only the missing A2, and also for COUNTBLANK,
  // where a single space is not blank. IF and IFERROR evaluate just the arguments they need, so
  // IF(TRUE,1,1/0) is 1. With several errors the first in argument order is the result.
  run_table({
      {"SUM(1,\"2\",TRUE)", "4"},
      {"SUM(A1:A2)", "0", {{"A1", txt("2")}, {"A2", boolean(true)}}},
      {"SUM(A1)", "2", {{"A1", txt("2")}}},
      {"SUM(A1,\"x\")", "#VALUE!", {{"A1", txt("2")}}},
      {"SUM()", "0"},
      {"SUM(A1:A2)", "#N/A", {{"A1", num(1)}, {"A2", error_cell("#N/A")}}},
      {"AVERAGE(A1:A3)", "#DIV/0!"},
      {"AVERAGE(1,2,6)", "3"},
      {"MIN()", "0"},
      {"MAX()", "0"},
      {"MIN(3,-1,2)", "-1"},
      {"MAX(A1:A3)", "5", {{"A1", num(5)}, {"A2", txt("9")}}},
      {"PRODUCT()", "1"},
      {"PRODUCT(2,3)", "6"},
      {"COUNT(1,\"2\",\"x\",TRUE,A1:A3)", "4", {{"A1", num(1)}, {"A2", txt("2")}, {"A3", boolean(true)}}},
      {"COUNTA(A1:A3)", "2", {{"A1", error_cell("#N/A")}, {"A3", txt("")}}},
      {"COUNTBLANK(A1:A4)", "2", {{"A2", txt("")}, {"A3", num(0)}, {"A4", txt(" ")}}},
      {"AND()", "TRUE"},
      {"OR(A1:A3)", "FALSE"},
      {"AND(1,\"yes\")", "#VALUE!"},
      {"AND(1,\"true\")", "TRUE"},
      {"OR(0,1)", "TRUE"},
      {"NOT(0)", "TRUE"},
      {"NOT()", "#VALUE!"},
      {"IF(1)", "TRUE"},
      {"IF(0,5)", "FALSE"},
      {"IF(\"\",1,2)", "#VALUE!"},
      {"IF(TRUE,1,1/0)", "1"},
      {"IF(FALSE,1/0,2)", "2"},
      {"IF()", "#VALUE!"},
      {"IFERROR(1/0,\"x\")", "\"x\""},
      {"IFERROR(1/0)", "0"},
      {"IFERROR(3,1/0)", "3"},
      {"CONCAT(\"a\",1,TRUE,A1:A2)", "\"a1TRUEx\"", {{"A1", txt("x")}}},
      {"CONCATENATE(1/0,\"x\")", "#DIV/0!"},
      {"CONCAT()", "\"\""},
      // Every argument is evaluated before the first error decides: one
      // that is unsupported leaves the cell as it was.
      {"SUM(1/0,FOO())", "\"old\""},
      {"SUM(A1:A2,FOO())", "\"old\"", {{"A1", error_cell("#N/A")}}},
      {"SUM(1/0,A1:A2)", "\"old\"", {{"A2", formula("FOO()")}}},
      {"PRODUCT(\"x\",FOO())", "\"old\""},
      {"AVERAGE(1/0,FOO())", "\"old\""},
      {"MAX(1/0,FOO())", "\"old\""},
      {"AND(\"x\",FOO())", "\"old\""},
      {"OR(1/0,FOO())", "\"old\""},
      {"CONCAT(1/0,FOO())", "\"old\""},
      {"SUM(1/0,\"x\",A1:A2)", "#DIV/0!", {{"A2", formula("1/0")}}},
      {"SUM(A1:A2,1/0)", "#N/A", {{"A1", error_cell("#N/A")}}},
  });
}

TEST(FormulaFunctionsTest, NumbersAndRounding) {
  // MOD takes the sign of the divisor, so MOD(-3,2) is 1, and INT goes down, not towards zero.
  // ROUND takes halves away from zero, and negative digits round left of the point. The digit
  // count is cut to a whole number: 1.9 counts as 1, so 1.25 gives 1.3. ROUND(2.675,2) is 2.67
  // because the nearest double lies just below 2.675.
  run_table({
      {"MOD(-3,2)", "1"},
      {"MOD(3,-2)", "-1"},
      {"MOD(5,0)", "#DIV/0!"},
      {"MOD(5)", "#VALUE!"},
      {"INT(-1.5)", "-2"},
      {"INT(2.7)", "2"},
      {"ABS(-2)", "2"},
      {"SQRT(-1)", "#NUM!"},
      {"SQRT(16)", "4"},
      {"POWER(-8,1/3)", "#NUM!"},
      {"POWER(10,400)", "#NUM!"},
      {"POWER(2,10)", "1024"},
      {"ROUND(2.5,0)", "3"},
      {"ROUND(-2.5,0)", "-3"},
      {"ROUND(2.5)", "3"},
      {"ROUND(1234,-2)", "1200"},
      {"ROUNDUP(-2.1,0)", "-3"},
      {"ROUNDDOWN(-2.9,0)", "-2"},
      {"ROUND(1.25,1.9)", "1.3"},
      {"ROUND(2.675,2)", "2.67"},
      {"ROUND()", "#VALUE!"},
  });
}

TEST(FormulaFunctionsTest, Text) {
  // Lengths and positions count characters, not bytes: "héllo" is 5 although its UTF-8 form has 6
  // bytes. A MID start of 0 acts as 1. TRIM also takes the no-break, em and ideographic spaces for
  // spaces and leaves one plain space between words. Upper-casing can lengthen a text, as ß
  // becomes SS.
  run_table({
      {"LEN(\"héllo\")", "5"},
      {"LEN(1/3)", "12"},
      {"LEFT(\"abc\")", "\"a\""},
      {"RIGHT(\"abc\",5)", "\"abc\""},
      {"RIGHT(\"héllo\",3)", "\"llo\""},
      {"LEFT(\"abc\",-1)", "\"\""},
      {"MID(\"abcdef\",0,2)", "\"ab\""},
      {"MID(\"abcdef\",3,2)", "\"cd\""},
      {"MID(\"abc\",10,2)", "\"\""},
      {"MID(\"abc\",2)", "#VALUE!"},
      {"TRIM(\"  a   b  \")", "\"a b\""},
      {"TRIM(\"\u00a0a\u3000b\u2003\")", "\"a b\""},
      {"UPPER(\"straße\")", "\"STRASSE\""},
      {"LOWER(\"ÉCOLE\")", "\"école\""},
      {"LEN()", "#VALUE!"},
  });
}

TEST(FormulaFunctionsTest, ConditionalSums) {
  const Cells numbers = {{"A1", num(1)}, {"A2", num(2)}, {"A3", num(3)}, {"A4", txt("x")}};
  // A4 is left out on purpose: ranges up to A4 include a cell that does not exist, beside an empty
  // text and a zero.
  const Cells mixed = {{"A1", txt("")}, {"A2", num(0)}, {"A3", txt("a")}};
  // A missing cell matches both "" and 0, so each counts 2 over A1:A4 of mixed. Texts rank above
  // numbers, so "x" meets ">1" but adds nothing to SUMIF. The star in "a*" is a plain character. A
  // shorter sum range limits the sum: B1:B2 gives 1+2 and leaves out B3. AVERAGEIF counts the
  // missing B2 as 0: 5/2 = 2.5.
  run_table({
      {"SUMIF(A1:A4,\">1\")", "5", numbers},
      {"COUNTIF(A1:A4,\">1\")", "3", numbers},
      {"COUNTIF(A1:A4,\"<5\")", "3", numbers},
      {"COUNTIF(A1:A4,\"<>\")", "4", numbers},
      {"COUNTIF(A1:A3,\"<>\")", "2", mixed},
      {"COUNTIF(A1:A3,\"\")", "1", mixed},
      {"COUNTIF(A1:A4,\"\")", "2", mixed},
      {"COUNTIF(A1:A4,0)", "2", mixed},
      {"COUNTIF(A1:A3,\"a*\")", "1", {{"A1", txt("a*")}, {"A2", txt("abc")}, {"A3", txt("a")}}},
      {"COUNTIF(A1:A3,\"APPLE\")", "2", {{"A1", txt("apple")}, {"A2", txt("Apple")}, {"A3", txt("pear")}}},
      {"COUNTIF(A1:A3,\"1\")", "1", {{"A1", num(1)}, {"A2", txt("1")}}},
      {"COUNTIF(A1:A2,1)", "1", {{"A1", boolean(true)}}},
      {"COUNTIF(A1:A2,\"<>\")", "0", {{"A1", error_cell("#N/A")}}},
      {"SUMIF(Missing!A:A,\">0\")", "0"},
      {"SUMIF(A1:A3,\"x\",B1:B2)", "3",
       {{"A1", txt("x")}, {"A2", txt("x")}, {"A3", txt("x")}, {"B1", num(1)}, {"B2", num(2)}, {"B3", num(4)}}},
      {"AVERAGEIF(A1:A2,\"x\",B1:B2)", "2.5", {{"A1", txt("x")}, {"A2", txt("x")}, {"B1", num(5)}}},
      {"AVERAGEIF(A1:A2,\"y\")", "#DIV/0!", {{"A1", txt("x")}}},
      {"COUNTIF(A1)", "#VALUE!"},
  });
}

TEST(FormulaFunctionsTest, Lookups) {
  // Each value is its row and column put together, 23 being row 2, column 3, so a wrong result
  // shows which cell was picked.
  const Cells grid = {{"A1", num(11)}, {"B1", num(12)}, {"C1", num(13)}, {"A2", num(21)}, {"B2", num(22)},
                      {"C2", num(23)}, {"A3", num(31)}, {"B3", num(32)}, {"C3", num(33)}};
  // Without a match type the lists need not be sorted: the rows expect the position of the largest
  // value not above the one sought. For 5 in 1, 3, 7, 2 that is the 3 at position 2, and in 7, 3,
  // 4, 9 the 4 at position 3. Type -1 looks for the smallest value not below it. A single index
  // into a one-row range counts columns, so INDEX(A1:C1,2) is 12.
  run_table({
      {"MATCH(5,A1:A4)", "2", {{"A1", num(1)}, {"A2", num(3)}, {"A3", num(7)}, {"A4", num(2)}}},
      {"MATCH(5,A1:A4)", "3", {{"A1", num(7)}, {"A2", num(3)}, {"A3", num(4)}, {"A4", num(9)}}},
      {"MATCH(9,A1:A2)", "2", {{"A1", num(1)}, {"A2", num(2)}}},
      {"MATCH(0,A1:A2)", "#N/A", {{"A1", num(1)}, {"A2", num(2)}}},
      {"MATCH(\"B\",A1:A3,0)", "2", {{"A1", txt("a")}, {"A2", txt("b")}, {"A3", txt("c")}}},
      {"MATCH(2,A1:A3,-1)", "2", {{"A1", num(5)}, {"A2", num(3)}, {"A3", num(1)}}},
      {"MATCH(5)", "#N/A"},
      {"MATCH()", "#VALUE!"},
      {"INDEX(A1:C3,2,3)", "23", grid},
      {"INDEX(A1:C3,2)", "21", grid},
      {"INDEX(A1:C1,2)", "12", grid},
      {"INDEX(A1:C3,0,2)", "12", grid},
      {"INDEX(A1:C3,0,0)", "#REF!", grid},
      {"INDEX(A1:C3,4,1)", "#REF!", grid},
      {"INDEX(A1,1)", "#REF!", grid},
      {"INDEX(A1:C3)", "#VALUE!", grid},
      {"INDEX(Missing!A1:C3,1)", "#REF!"},
      {"VLOOKUP(21,A1:C3,2,FALSE)", "22", grid},
      {"VLOOKUP(20,A1:C3,2,FALSE)", "#N/A", grid},
      {"VLOOKUP(5,A1:B3,2)", "\"c\"", {{"A1", num(1)}, {"A2", num(7)}, {"A3", num(3)}, {"B1", txt("a")},
                                       {"B2", txt("b")}, {"B3", txt("c")}}},
      {"VLOOKUP(1,A1:B3,3)", "#REF!", grid},
      {"VLOOKUP(1,A1:B3,0)", "#REF!", grid},
      {"VLOOKUP(1,A1,1)", "#VALUE!", grid},
      {"VLOOKUP()", "#VALUE!"},
  });
}

TEST(FormulaRewriteTest, RenamingASheet) {
  // Each row holds the formula, the old name, the new name and the result. Only whole sheet names
  // count, so Database stays, as do texts in quotes, and spacing is kept. A formula that cannot be
  // read comes back untouched. The new name gets quotes when it could be taken for something else:
  // XFD1 is a cell, but ABCD1 has too many column letters to be one.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"SUM(Data!A1:A9)+data!B2", "Data", "Sales", "SUM(Sales!A1:A9)+Sales!B2"},
      {"'Data'!A1", "Data", "Sales", "Sales!A1"},
      {"Database!A1+A1", "Data", "Sales", "Database!A1+A1"},
      {"Data!$B$2", "Data", "My Data", "'My Data'!$B$2"},
      {"'It''s'!A1", "It's", "Plan", "Plan!A1"},
      {"Plan!A1", "Plan", "It's", "'It''s'!A1"},
      {"\"Data!A1\"&Data!A1", "Data", "Sales", "\"Data!A1\"&Sales!A1"},
      {"Data!A1+#REF!", "Data", "Sales", "Data!A1+#REF!"},
      {"Data!A1:B2", "Data", "Sales", "Sales!A1:B2"},
      {"SUM( Data!A1 , 2 )", "Data", "Año_2", "SUM( Año_2!A1 , 2 )"},
      {"Data!A1", "Data", "2024", "'2024'!A1"},
      {"Data!A1", "Data", "Q1 Plan", "'Q1 Plan'!A1"},
      {"Data!A1", "Data", "XFD1", "'XFD1'!A1"},
      {"Data!A1", "Data", "ab12", "'ab12'!A1"},
      {"Data!A1", "Data", "R1C1", "'R1C1'!A1"},
      {"Data!A1", "Data", "C", "'C'!A1"},
      {"Data!A1", "Data", "false", "'false'!A1"},
      {"Data!A1", "Data", "Rows", "Rows!A1"},
      {"Data!A1", "Data", "ABCD1", "ABCD1!A1"},
  };
  for (const auto& [f, from, to, expect] : cases) EXPECT_EQ(formula_rename_sheet(f, from, to), expect) << f << " " << to;
  // Every quoted name reads back as the sheet it names.
  for (const std::string name : {"2024", "A1", "XFD1", "R1C1", "TRUE", "Q1 Plan", "It's", "Plan"}) {
    Workbook w;
    w.sheets.resize(2);
    w.sheets[0].name = "S";
    w.sheets[1].name = name;
    put(w.sheets[1], {{"A1", num(5)}});
    // The sheet's A1 is 5, so a name that reads back gives 10. One written wrongly, such as 2024
    // without quotes, would not.
    put(w.sheets[0], {{"A1", formula(formula_sheet_reference(name) + "!A1*2")}});
    recalculate_workbook(w);
    EXPECT_EQ(at(w, 0, "A1"), "10") << name;
  }
}

TEST(FormulaRewriteTest, ShiftingReferences) {
  // The two numbers are rows down and columns right. A $ holds its part still, so B$1+$B1 moved by
  // 1, 1 is C$1+$B2. A move off the top or left edge leaves the reference as it was. LOG10 in
  // front of a bracket is a function and not a cell, and ABCD1 lies past the last column, so
  // neither moves.
  const std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::string>> cases = {
      {"B1*2", 1, 0, "B2*2"},
      {"B1*2", 2, 1, "C3*2"},
      {"$B$1*2", 1, 1, "$B$1*2"},
      {"B$1+$B1", 1, 1, "C$1+$B2"},
      {"SUM(A:A)", 0, 1, "SUM(B:B)"},
      {"SUM(A1:A3)", 1, 0, "SUM(A2:A4)"},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"A1", -1, 0, "A1"},
      {"A1", 0, -1, "A1"},
      {"Sheet2!B2", 1, 0, "Sheet2!B3"},
      {"'My Data'!B2", 1, 0, "'My Data'!B3"},
      {"\"B1\"&B1", 1, 0, "\"B1\"&B2"},
      {"TRUE+A", 1, 1, "TRUE+A"},
      {"ABCD1", 1, 0, "ABCD1"},
      {"b1", 1, 0, "B2"},
      {"Z1", 0, 1, "AA1"},
      {"A1+\"x", 1, 0, "A1+\"x"},
  };
  for (const auto& [f, dr, dc, expect] : cases) EXPECT_EQ(formula_shift_references(f, dr, dc), expect) << f;
}

}  // namespace
}  // namespace qiv::files

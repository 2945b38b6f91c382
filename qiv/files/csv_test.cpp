/*
 * Pins down how CSV text becomes a sheet and how a sheet becomes CSV text again. Parsing cases go
 * through the cells helper, which flattens a sheet into one string, so a single comparison covers
 * positions, kinds and values. The later tests build sheets by hand for the writer, then run the
 * csv format found by path, where detection, parsing, editing and writing have to agree on one
 * dialect.
 */
#include "qiv/files/csv.hpp"

#include <gtest/gtest.h>

#include "qiv/files/cell_text.hpp"
#include "qiv/files/edits.hpp"
#include "qiv/files/file_kinds.hpp"

namespace qiv::files {
namespace {

// The sheet's cells as "A1=text" lines ("#" marks a number, "=" a formula).
std::string cells(const Sheet& s) {
  std::string out;
  // Keys are zero-based (row, column) pairs, and the expected strings count on row-by-row order:
  // A1, B1, then A2.
  for (const auto& [key, cell] : s.cells) {
    out += cell_name(key.first, key.second) + "=";
    if (cell.formula) out += "=" + *cell.formula;
    else if (std::holds_alternative<cell_value::Number>(cell.value)) out += "#" + cell_value_to_text(cell.value, {});
    else out += cell_value_to_text(cell.value, {});
    out += ";";
  }
  return out;
}

TEST(CsvTest, SeparatorDetection) {
  struct Case {
    std::string text;
    char expect;
  };
  // On a tie the comma wins: "x,y;z" splits into two fields either way. "a;b;c,d" gives three
  // fields by semicolon against two by comma. The quoted comma in "1,5" does not count, and tabs
  // giving three fields and then two fall back to the comma.
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", ','},          {"x,y;z\n1,2;3\n", ','},  {"a;b;c,d\n1;2;3,4\n", ';'},
      {"\"1,5\";2\n", ';'},         {"a\tb\n\n1\t2\n", '\t'}, {"a\tb\tc\n1\t2\n", ','},
      {"", ','},                    {"a|b\r\n1|2\r\n", '|'},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_detect_separator(c.text), c.expect) << c.text;
}

TEST(CsvTest, ParsingTable) {
  struct Case {
    std::string text;
    char sep;
    std::string expect;
  };
  // Quotes keep 12 as text, and so does the leading zero of 007, while the bare 12 loses its
  // blanks and becomes a number. Empty fields store no cell, and an unclosed quote runs to the end
  // of the text.
  const std::vector<Case> cases = {
      {"a,b\n1,2", ',', "A1=a;B1=b;A2=#1;B2=#2;"},
      {"\"1,5\";2", ';', "A1=1,5;B1=#2;"},
      {"\"12\",007, 12 ", ',', "A1=12;B1=007;C1=#12;"},
      {"1,000;x", ';', "A1=1,000;B1=x;"},
      {"a,,c", ',', "A1=a;C1=c;"},
      {"\"\"", ',', ""},
      {"a\rb", ',', "A1=a;A2=b;"},
      {"\"line1\nline2\",x", ',', "A1=line1\nline2;B1=x;"},
      {"ab\"c,\"ab\"cd,\"a\"\"b\"", ',', "A1=ab\"c;B1=abcd;C1=a\"b;"},
      {"\"abc\nrest,of", ',', "A1=abc\nrest,of;"},
      {"=SUM(A1:A2),=,\"=1+1\"", ',', "A1==SUM(A1:A2);B1==;C1==1+1;"},
  };
  for (const auto& c : cases) EXPECT_EQ(cells(csv_parse(c.text, c.sep, false)), c.expect) << c.text;
  // A lone "=" is text; the formula cells wait for the evaluator.
  auto s = csv_parse("=,=1+1", ',', false);
  EXPECT_FALSE(s.cells.at({0, 0}).formula.has_value());
  EXPECT_EQ(s.cells.at({0, 1}).formula, "1+1");
}

TEST(CsvTest, ReadingStopsAtTheCellLimitAndCountsTheRest) {
  std::string text;
  for (int i = 1; i <= 200'000; ++i) text += std::to_string(i) + "\n";
  const Sheet limited = csv_parse(text, ',', true);
  EXPECT_EQ(limited.cells.size(), 100'000u);
  EXPECT_EQ(limited.rows_not_read, 100'000u);
  const Sheet whole = csv_parse(text, ',', false);
  EXPECT_EQ(whole.cells.size(), 200'000u);
  EXPECT_EQ(whole.rows_not_read, 0u);
}

TEST(CsvTest, Writing) {
  Sheet s;
  s.cells[{0, 0}] = Cell{std::nullopt, cell_value::Text{"a"}, {}};
  s.cells[{2, 2}] = Cell{std::nullopt, cell_value::Text{"x"}, {}};
  // The writer fills the rectangle from A1 to the last used row and column, so A1 and C3 give
  // three rows of three fields, the blank middle row included.
  EXPECT_EQ(csv_write(s, ',', false), "a,,\n,,\n,,x\n");
  EXPECT_EQ(csv_write(s, ';', true), "a;;\r\n;;\r\n;;x\r\n");
  Sheet n;
  const double values[] = {3.0, 0.1 + 0.2, 1e20, -0.0};
  for (std::uint32_t i = 0; i < 4; ++i) n.cells[{i, 0}] = Cell{std::nullopt, cell_value::Number{values[i]}, {}};
  n.cells[{4, 0}] = Cell{std::nullopt, cell_value::Text{"say \"hi\", ok"}, {}};
  n.cells[{5, 0}] = Cell{"SUM(A1:A2)", cell_value::Empty{}, {}};
  EXPECT_EQ(csv_write(n, ',', false), "3\n0.3\n100000000000000000000\n0\n\"say \"\"hi\"\", ok\"\n=SUM(A1:A2)\n");
  EXPECT_EQ(csv_write(Sheet{}, ',', false), "");
}

TEST(CsvTest, TheFormatEditsInTheFilesOwnDialect) {
  // The path ends in .tsv but the content uses semicolons and CRLF, and the edited text must keep
  // both.
  const Format* csv = format_for_path("t.tsv");
  ASSERT_NE(csv, nullptr);
  EXPECT_EQ(csv->name(), "csv");
  auto edited = csv->edit("a;b\r\n1;2\r\n", {edit::SetCells{"B2", {{Json("x")}}, std::nullopt}});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(*edited, "a;b\r\n1;x\r\n");
  // The byte E9 before a comma is not valid UTF-8; it has to come back unchanged.
  auto plain = csv->edit("caf\xE9,1\n", {edit::SetCells{"B1", {{Json(2)}}, std::nullopt}});
  EXPECT_EQ(*plain, "caf\xE9,2\n");
  // The first edit is acceptable alone, yet the rename makes the whole call fail.
  auto refused = csv->edit("a", {edit::SetCells{"A1", {{Json(1)}}, std::nullopt}, edit::RenameSheet{"Sheet1", "S"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "a CSV file has one sheet; write the workbook as .xlsx to have several");
  EXPECT_EQ(csv->write(Document{}).error().text(), "a CSV file takes rows");
  EXPECT_EQ(*csv->write(TextContent{"raw,text"}), "raw,text");
}

}  // namespace
}  // namespace qiv::files

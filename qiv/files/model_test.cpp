/*
 * Fixes the exact results of the model's parsers and run text, of the choice of kind and format by
 * path, and of the helpers that turn cell values into text and back. Table-driven cases stream
 * their input into the failure message, so the failing one can be found. Refusals are compared as
 * whole error values, which makes their wording part of the tested behavior.
 */
#include "qiv/files/model.hpp"

#include <gtest/gtest.h>

#include "qiv/files/cell_text.hpp"
#include "qiv/files/file_kinds.hpp"

namespace qiv::files {
namespace {

TEST(ModelTest, CellNamesRangesAndNumberText) {
  for (std::string name : {"b4", "B$4", " $B$4 "}) EXPECT_EQ(cell_ref_parse(name), (CellKey{3, 1})) << name;
  // In order: row 0, no letters before the digits, four letters, one column past XFD, a trailing
  // letter, one row past the limit, a space inside, and empty text.
  for (std::string name : {"A0", "4B", "AAAA1", "XFE1", "B4C", "A1048577", "B 4", ""}) {
    EXPECT_FALSE(cell_ref_parse(name).has_value()) << name;
  }
  // The last cell of the largest sheet; both results are one less than the written position
  // because keys are 0-based.
  EXPECT_EQ(cell_ref_parse("XFD1048576"), (CellKey{1'048'575, 16'383}));
  EXPECT_EQ(cell_range_parse("A2"), (CellRange{1, 0, 1, 0}));
  EXPECT_EQ(cell_range_parse("C9:A2"), (CellRange{1, 0, 8, 2}));
  EXPECT_FALSE(cell_range_parse("A1:").has_value());
  EXPECT_FALSE(cell_range_parse("A1:B2:C3").has_value());

  struct Case {
    std::string text;
    std::optional<double> expect;
  };
  // An empty expectation means the text is refused. The 31 ones are a finite number and fail on
  // length alone, while "1e400" has only allowed characters and fails because it overflows.
  const std::vector<Case> cases = {{"12", 12},         {"-0.5", -0.5},      {"+5", 5},
                                   {"1e3", 1000},      {".5", 0.5},         {"5.", 5},
                                   {"0", 0},           {"0.5", 0.5},        {" 12 ", 12},
                                   {"1,000", {}},      {"$5", {}},          {"00", {}},
                                   {"-05", {}},        {"1e400", {}},       {"e5", {}},
                                   {"", {}},           {std::string(31, '1'), {}}, {"inf", {}}};
  for (const auto& c : cases) EXPECT_EQ(number_text_parse(c.text), c.expect) << c.text;
}

TEST(ModelTest, TextFromRunsAndBlockEquality) {
  // The space after "Hello" moves outside the bold marks, and the literal star is escaped inside
  // the italic ones.
  EXPECT_EQ(text_from_runs({{"Hello ", true, false}, {"world*", false, true}}), "**Hello** *world\\**");
  // The blank bold run adds its two spaces without marks and the empty italic run adds nothing.
  EXPECT_EQ(text_from_runs({{"a", true, true}, {"  ", true, false}, {"", false, true}, {"b", false, false}}),
            "***a***  b");
  Block a, b;
  a.text = b.text = "same";
  // A different source and line spacing must not make the blocks unequal; the kind set further
  // down must.
  b.source = 4;
  b.line_spacing = 2;
  EXPECT_TRUE(block_eq(a, b));
  b.kind = block_kind::Heading{1};
  EXPECT_FALSE(block_eq(a, b));
}

TEST(FileKindsTest, KindsComeFromTheExtension) {
  struct Case {
    std::string path;
    FileKind kind;
    std::string format;
  };
  // Upper case makes no difference, and only the part after the last dot of the file name counts.
  // A name that merely starts with a dot, such as ".md", has no extension, and neither has a dot
  // in a directory name. An empty format means that no format handles the path.
  const std::vector<Case> cases = {
      {"Budget.XLSX", FileKind::Sheet, "xlsx"}, {"notes.MD", FileKind::Markdown, "markdown"},
      {"Photo.JPEG", FileKind::Image, "image"}, {"plan.IFC", FileKind::Model, ""},
      {"archive.tar.gz", FileKind::Text, ""},   {".md", FileKind::Text, ""},
      {".env", FileKind::Text, ""},             {"report.", FileKind::Text, ""},
      {"drawing.svg", FileKind::Image, "image"}, {"t.tsv", FileKind::Sheet, "csv"},
      {"m.xlsm", FileKind::Sheet, "xlsx"},      {"a/b.c/file", FileKind::Text, ""},
      {"scene.glb", FileKind::Model, ""},       {"map.geojson", FileKind::Map, "geojson"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of_path(c.path), c.kind) << c.path;
    const Format* f = format_for_path(c.path);
    // A null format is turned into an empty string so that both outcomes fit one comparison.
    EXPECT_EQ(f ? std::string(f->name()) : std::string(), c.format) << c.path;
  }
  EXPECT_EQ(kind_word_of_path("notes.txt"), std::nullopt);
  EXPECT_EQ(kind_word_of_path("x.png"), "image");
  EXPECT_EQ(kind_word_of_path("part.stl"), "model");
}

TEST(FileKindsTest, DocxAndXlsxRefuseWhatIsNoPackageOfTheirKind) {
  const Format* docx = format_for_path("a.docx");
  ASSERT_NE(docx, nullptr);
  EXPECT_EQ(docx->read("x").error(), FileError::unreadable("not an Office file (Not a zip archive)"));
  // Even an empty list of edits must open the package first, so it fails just as reading does.
  EXPECT_EQ(docx->edit("x", {}).error(), FileError::unreadable("not an Office file (Not a zip archive)"));
  // Each format also refuses content of the other's shape: a workbook given to the document format
  // here, text given to the spreadsheet format below.
  EXPECT_EQ(docx->write(Workbook{}).error(), FileError::refused("a document takes `text` (Markdown)"));
  const Format* xlsx = format_for_path("a.xlsx");
  ASSERT_NE(xlsx, nullptr);
  EXPECT_EQ(xlsx->edit("x", {}).error(), FileError::unreadable("not an Office file (Not a zip archive)"));
  EXPECT_EQ(xlsx->write(TextContent{"x"}).error(), FileError::refused("a spreadsheet takes `sheets` or `rows`"));
}

TEST(CellTextTest, Helpers) {
  // Columns are 0-based and the letters have no zero digit, so "Z" (25) is followed by "AA" (26),
  // and "ZZ" (701) by "AAA" (702).
  const std::vector<std::pair<std::uint32_t, std::string>> letters = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [n, text] : letters) EXPECT_EQ(column_letters(n), text);
  EXPECT_EQ(date_text_to_serial("1970-01-01"), 25'569);
  // Surrounding spaces, unpadded month and day, and "/" mixed with "-" are all accepted and give
  // the same serial.
  EXPECT_EQ(date_text_to_serial(" 2024/1/5 "), 45'296);
  EXPECT_EQ(date_text_to_serial("2024/01-05"), 45'296);
  // Day 0 is 1899-12-30, which makes the first day of 1900 serial 2.
  EXPECT_EQ(date_text_to_serial("1900-01-01"), 2);
  // A day up to 31 is accepted in any month and runs on into the next: February 31 is 30 days
  // after February 1 (44,958), which is March 3.
  EXPECT_EQ(date_text_to_serial("2023-02-31"), 44'988);
  // A two-digit year, month 13, month 0, day 32, a time after the date, and a missing day.
  for (std::string bad : {"24-01-05", "2024-13-01", "2024-00-10", "2024-01-32", "2024-01-05 10:00", "2024-01"}) {
    EXPECT_FALSE(date_text_to_serial(bad).has_value()) << bad;
  }
  // The lengths 0 and 100 come out as 8.43 and 60.00, with 10 in between at 13.00; the column
  // numbers in the XML are 1-based.
  EXPECT_EQ(column_widths_xml({0, 10, 100}, 0),
            "<col min=\"1\" max=\"1\" width=\"8.43\" customWidth=\"1\"/><col min=\"2\" max=\"2\" width=\"13.00\" "
            "customWidth=\"1\"/><col min=\"3\" max=\"3\" width=\"60.00\" customWidth=\"1\"/>");
  // A missing name, or one that is no string, becomes "Sheet" with the 1-based position, so the
  // third entry is "Sheet3" and not "Sheet2". Missing rows become an empty list.
  auto specs = sheet_specs_from_json(*parse_json(R"([{"rows":[[1]]},{"name":"Data"},{"name":5}])"));
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].name, "Sheet1");
  EXPECT_EQ(print_json(specs[0].rows), "[[1]]");
  EXPECT_EQ(specs[1].name, "Data");
  EXPECT_EQ(print_json(specs[1].rows), "[]");
  EXPECT_EQ(specs[2].name, "Sheet3");
}

TEST(CellTextTest, ValuesAsText) {
  EXPECT_EQ(number_to_text(5), "5");
  EXPECT_EQ(number_to_text(-3), "-3");
  EXPECT_EQ(number_to_text(-0.0), "0");
  // The sum is slightly above 0.3 in binary; at ten decimals that difference disappears, and
  // trailing zeros are dropped.
  EXPECT_EQ(number_to_text(0.1 + 0.2), "0.3");
  EXPECT_EQ(number_to_text(1.0 / 3), "0.3333333333");
  EXPECT_EQ(number_to_text(999'999'999'999'999), "999999999999999");
  EXPECT_EQ(number_to_text(1e15), "1000000000000000");
  EXPECT_EQ(number_to_text(1e20), "100000000000000000000");
  EXPECT_EQ(number_to_text(1.5e-11), "0");
  // A tiny negative number that rounds to zero keeps its sign, unlike the negative zero above.
  EXPECT_EQ(number_to_text(-1e-12), "-0");
  // Serials 60 and 61 are neighboring days, so there is no February 29 in 1900. A fraction of a
  // day is cut off, not rounded, and values below 1 or past the end of year 9999 give no date.
  const std::vector<std::pair<double, std::optional<std::string>>> dates = {
      {1, "1899-12-31"}, {60, "1900-02-28"}, {61, "1900-03-01"}, {25'569, "1970-01-01"},
      {45'658.9, "2025-01-01"}, {2'958'465, "9999-12-31"}, {0.5, {}}, {0, {}}, {-1, {}}, {2'958'466, {}}};
  for (const auto& [x, text] : dates) EXPECT_EQ(serial_to_date_text(x), text) << x;
  using K = NumberFormatKind;
  struct Case {
    double x;
    NumberFormat f;
    std::string text;
  };
  // Values outside the date range fall back to plain numbers. DateTime leaves out seconds, and the
  // whole time at midnight. 0.125 and 1.5 are exact ties and go to the even digit, "0.12" and "2".
  // For -0.001, Fixed keeps the minus sign while Thousands drops it.
  const std::vector<Case> cases = {
      {0, {K::Date, 0}, "0"},
      {3'000'000, {K::Date, 0}, "3000000"},
      {45'658.5, {K::DateTime, 0}, "2025-01-01 12:00"},
      {45'658.0, {K::DateTime, 0}, "2025-01-01"},
      {45'658 + 59.0 / 86'400, {K::DateTime, 0}, "2025-01-01 00:00"},
      {45'658 + 86'399.6 / 86'400, {K::DateTime, 0}, "2025-01-01"},
      {0.1234, {K::Percent, 1}, "12.3%"},
      {0.5, {K::Percent, 0}, "50%"},
      {-0.00001, {K::Percent, 2}, "-0.00%"},
      {3, {K::Fixed, 2}, "3.00"},
      {-0.001, {K::Fixed, 2}, "-0.00"},
      {0.125, {K::Fixed, 2}, "0.12"},
      {1.5, {K::Fixed, 0}, "2"},
      {1'234'567.891, {K::Thousands, 2}, "1,234,567.89"},
      {-1234.5, {K::Thousands, 2}, "-1,234.50"},
      {-0.001, {K::Thousands, 2}, "0.00"},
      {999, {K::Thousands, 2}, "999.00"},
      {1000, {K::Thousands, 0}, "1,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_value_to_text(cell_value::Number{c.x}, c.f), c.text) << c.x;
  // A number format has no effect on a boolean, nor on the error and empty values below.
  EXPECT_EQ(cell_value_to_text(cell_value::Bool{true}, {K::Percent, 2}), "TRUE");
  EXPECT_EQ(cell_value_to_text(cell_value::Error{"#DIV/0!"}, {}), "#DIV/0!");
  EXPECT_EQ(cell_value_to_text(cell_value::Empty{}, {}), "");
  Sheet s;
  // A sheet without cells still reports a range of one cell.
  EXPECT_EQ(sheet_used_range(s), "A1");
  s.cells[{2, 1}] = Cell{std::nullopt, cell_value::Number{1}, {}};
  // The size takes the furthest row from one cell and the furthest column from the other: row
  // index 2 and column index 3 give 3 rows and 4 columns, or "A1:D3". The cell with an Empty value
  // counts too.
  s.cells[{1, 3}] = Cell{std::nullopt, cell_value::Empty{}, {}};
  EXPECT_EQ(sheet_size(s), (std::pair<std::uint32_t, std::uint32_t>{3, 4}));
  EXPECT_EQ(sheet_used_range(s), "A1:D3");
}

}  // namespace
}  // namespace qiv::files

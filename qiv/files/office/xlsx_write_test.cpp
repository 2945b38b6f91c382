/*
 * Exercises the xlsx writer at three depths: single XML strings such as one cell element, whole
 * packages that are written, reopened and compared part by part, and files handed to outside
 * programs. The edit tests start from three_sheet_workbook, which turns a freshly created file
 * into one with names, an active tab and a calculation chain, then pass its bytes to xlsx_edit.
 * The rewrite tests skip the package: read_for_rewrite parses a literal worksheet, the test
 * changes a copy of its cells, and rewrite_worksheet_from merges the two. Many expectations are
 * exact text, so a changed blank or attribute order in the writer shows up here. Running them
 * needs zipinfo, zipcmp and a /usr/bin/python3 that has openpyxl.
 */
#include "qiv/files/office/xlsx_write.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <functional>

#include "qiv/core/text_replace.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/test_support.hpp"

#include "qiv/files/office/office_test_support.hpp"

namespace qiv::files {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::expect_well_formed;
using testing::opened;
using testing::part;


// zipinfo's line per entry: mode, deflated, 1980-01-01 00:00, and the
// content types part first.
void expect_archive_form(const std::filesystem::path& file) {
  // A zip entry's basic time carries no zone and reads 00:00 under any TZ. An entry that also
  // stored a UTC time would be listed nine hours later here, so the far-off zone exposes it.
  const std::string listing = testing::run_command("TZ=Asia/Tokyo zipinfo " + file.string());
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Entry lines for regular files begin with the mode's dash; zipinfo's heading and totals do
    // not and are skipped.
    if (!line.starts_with("-")) continue;
    EXPECT_THAT(line, ::testing::StartsWith("-rw-r--r--"));
    // The letter after def is zipinfo's mark for the deflate effort, so the compression level may
    // vary, while an entry stored without compression fails.
    EXPECT_THAT(line, ::testing::ContainsRegex(" def[NXFS] 80-Jan-01 00:00 "));
    // The name is taken as what follows the last blank, which holds as long as part names contain
    // no blanks.
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  // Guards the front() call below. ASSERT leaves just this helper, so the calling test goes on
  // after a failure here.
  ASSERT_FALSE(names.empty()) << listing;
  EXPECT_EQ(names.front(), "[Content_Types].xml");
}

// Runs `body` in Python with the file loaded as `wb` and returns what it prints. A body that
// starts with #values gets data_only=True, so cells show the results stored in the file; otherwise
// they show formula text. The marker can stay in the script because Python reads it as a comment.
// openpyxl does not calculate, so a right result proves that the writer stored it.
std::string openpyxl(const testing::Project& p, std::string_view file, std::string_view body) {
  const std::string script = "import openpyxl, sys\nwb = openpyxl.load_workbook(sys.argv[1], data_only=" +
                             std::string(body.starts_with("#values") ? "True" : "False") + ")\n" + std::string(body);
  const auto path = p.write("check.py", script);
  // Standard error is merged in, so a Python traceback ends up in the compared text and is shown
  // by the failing expectation.
  return testing::run_command("/usr/bin/python3 " + path.string() + " " + (p.root / file).string() + " 2>&1");
}

// Rows and columns count from zero: row 6, column 1 is B7. The t attribute follows the value: none
// for numbers, inlineStr for plain text, str for text that a formula gave, b and e for booleans
// and errors. A formula with an Empty value gets its f element and no v.
TEST(XlsxCellElement, Forms) {
  struct Case {
    std::string prefix;
    std::uint32_t row, column;
    std::optional<std::uint32_t> style;
    Cell cell;
    bool date1904;
    std::string xml;
  };
  // Dates are held in the 1900 count and shifted on writing when the workbook counts from 1904:
  // 45000 - 1462 = 43538. The shift depends on the cell's format, so the same 45000 without a date
  // format is written as it is.
  const NumberFormat date{NumberFormatKind::Date, 0};
  // Large numbers are spelled out in digits without an exponent, and negative zero loses its sign.
  // The last case sets three uses of CONCAT side by side: the call typed in lower case gains the
  // prefix and keeps its case, the one inside a string literal is left alone, and the one already
  // prefixed is not prefixed twice.
  const Case cases[] = {
      {"", 0, 0, {}, {std::nullopt, cell_value::Number{42}, {}}, false, "<c r=\"A1\"><v>42</v></c>"},
      {"", 6, 1, 3, {std::nullopt, cell_value::Number{0.5}, {}}, false, "<c r=\"B7\" s=\"3\"><v>0.5</v></c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Number{1e15}, {}}, false, "<c r=\"A1\"><v>1000000000000000</v></c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Number{12.0}, {}}, false, "<c r=\"A1\"><v>12</v></c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Number{-0.0}, {}}, false, "<c r=\"A1\"><v>0</v></c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Number{1e20}, {}}, false, "<c r=\"A1\"><v>100000000000000000000</v></c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Number{45000}, date}, true, "<c r=\"A1\"><v>43538</v></c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Number{45000}, {}}, true, "<c r=\"A1\"><v>45000</v></c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Text{"a<b"}, {}}, false,
       "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&lt;b</t></is></c>"},
      {"x:", 0, 0, {}, {"A2&\"b\"", cell_value::Text{"q"}, {}}, false,
       "<x:c r=\"A1\" t=\"str\"><x:f>A2&amp;&quot;b&quot;</x:f><x:v>q</x:v></x:c>"},
      {"", 0, 0, {}, {std::nullopt, cell_value::Bool{true}, {}}, false, "<c r=\"A1\" t=\"b\"><v>1</v></c>"},
      {"", 0, 0, {}, {"1/0", cell_value::Error{"#DIV/0!"}, {}}, false, "<c r=\"A1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>"},
      {"", 0, 0, {}, {"A2", cell_value::Empty{}, {}}, false, "<c r=\"A1\"><f>A2</f></c>"},
      {"", 0, 0, {}, {"concat(A2,\"CONCAT(\",_xlfn.CONCAT(B1))", cell_value::Text{"x"}, {}}, false,
       "<c r=\"A1\" t=\"str\"><f>_xlfn.concat(A2,&quot;CONCAT(&quot;,_xlfn.CONCAT(B1))</f><v>x</v></c>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xlsx_cell_element(c.prefix, c.row, c.column, c.style, c.cell, c.date1904), c.xml) << c.xml;
  }
}

// Follows one styles part through several requests, so the order of the calls matters: each
// expected index counts the cell formats that earlier calls added. The template brings two, hence
// the first new one is 2 and the next is 3.
TEST(XlsxStylesWriting, NumberFormatStyles) {
  Package package;
  for (const auto& p : xlsx_template_parts()) package.push_back(p);
  auto book = xlsx_read(package, true);
  ASSERT_TRUE(book) << book.error();
  XlsxStyles& styles = book->styles;
  EXPECT_EQ(number_format_style(styles, std::nullopt, {NumberFormatKind::Fixed, 0}), 2u);
  // Fixed with no decimals is met by a format built into the file format, so no numFmt is declared
  // for it. Percent with three decimals has no built-in match and gets 164, the first id open to
  // custom formats.
  EXPECT_THAT(styles.xml, Not(HasSubstr("<numFmt ")));
  const auto percent = number_format_style(styles, std::nullopt, {NumberFormatKind::Percent, 3});
  EXPECT_EQ(percent, 3u);
  // Asking again returns the entry already there; without that reuse, cellXfs would grow with each
  // formatted cell.
  EXPECT_EQ(number_format_style(styles, std::nullopt, {NumberFormatKind::Percent, 3}), percent);
  EXPECT_THAT(styles.xml, HasSubstr("><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.000%\"/></numFmts><fonts"));
  EXPECT_THAT(styles.xml, HasSubstr("<cellXfs count=\"4\">"));
  // A default NumberFormat asks for nothing, so the style passed in comes back as it was.
  EXPECT_EQ(number_format_style(styles, 1, {}), 1u);
  // A self-closing cellXfs offers no closing tag to insert before, and the call answers with no
  // style rather than an index that does not exist.
  XlsxStyles self_closing = styles_read("<styleSheet><cellXfs/></styleSheet>", "s.xml");
  EXPECT_FALSE(number_format_style(self_closing, std::nullopt, {NumberFormatKind::Date, 0}));
  // With no styles part there is nowhere to add a format, so the caller's own style 4 is returned
  // and the cell keeps it.
  XlsxStyles none = styles_read("", std::nullopt);
  EXPECT_EQ(number_format_style(none, 4, {NumberFormatKind::Date, 0}), 4u);
}

// The header style is derived from what the workbook already has: its font is copied with a b
// element put first, and its cell format is copied with fontId moved from 0 to 1. Size, font name
// and wrapping therefore survive.
TEST(XlsxHeaderStyle, BoldFontFoundOrAdded) {
  XlsxWorkbook book;
  book.styles = styles_read(
      "<styleSheet><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\"><alignment wrapText=\"1\"/></xf></cellXfs></styleSheet>",
      "xl/styles.xml");
  EXPECT_EQ(header_style(book), 1u);
  EXPECT_THAT(book.styles.xml, HasSubstr("<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
                                         "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"));
  EXPECT_THAT(book.styles.xml, HasSubstr("<xf numFmtId=\"0\" fontId=\"1\" applyFont=\"1\"><alignment wrapText=\"1\"/></xf></cellXfs>"));
  // The second call must find the bold style it added before; a new index here would mean a
  // duplicate font and format for each sheet written.
  EXPECT_EQ(header_style(book), 1u);

  Package package;
  for (const auto& p : xlsx_template_parts()) package.push_back(p);
  auto fresh = xlsx_read(package, true);
  ASSERT_TRUE(fresh);
  // The template has two cell formats and one font, so the header style becomes index 2 and the
  // font count rises to 2. WidthsAndHeaders relies on the same index.
  EXPECT_EQ(header_style(*fresh), 2u);
  EXPECT_THAT(fresh->styles.xml, HasSubstr("<fonts count=\"2\">"));
}

TEST(XlsxCreate, NewWorkbooksOpenElsewhereAsMeant) {
  testing::Project p;
  // The bytes after Cake are U+FFFE, which XML 1.0 does not allow. It has to be dropped on
  // writing, or the sheet would not parse; the blank before it stays, which is why the expected
  // output below has two blanks between Cake and True.
  const Json sheets = Json::array(
      {Json::object({{"name", "Data"},
                     {"rows", Json::array({Json::array({"Item", "Amount", "When"}), Json::array({"Tea", 4, "soon"}),
                                           Json::array({"Cake \xEF\xBF\xBE", 6.5, true})})}}),
       Json::object({{"name", "Q1 & Q2"},
                      {"rows", Json::array({Json::array({"=SUM(Data!B2:B3)", "=CONCAT(\"a\",Data!A2)", "=B1&\"!\""})})}})});
  const Json answer = p.ok("files.write", Json::object({{"path", "new.xlsx"}, {"sheets", sheets}}));
  EXPECT_THAT(answer.value("summary", ""), HasSubstr("created new.xlsx"));
  expect_archive_form(p.root / "new.xlsx");
  const Package package = opened(p.read("new.xlsx"));
  expect_well_formed(package);
  EXPECT_THAT(part(package, "xl/worksheets/sheet2.xml"), HasSubstr("<f>_xlfn.CONCAT(&quot;a&quot;,Data!A2)</f>"));

  EXPECT_EQ(openpyxl(p, "new.xlsx",
                     "print(wb.sheetnames)\n"
                     "d = wb['Data']\n"
                     "print(d['A1'].font.b, d['A2'].font.b, d['A3'].value, d['C3'].value)\n"
                     "print(wb['Q1 & Q2']['A1'].value, wb['Q1 & Q2']['B1'].value)\n"),
            "['Data', 'Q1 & Q2']\nTrue False Cake  True\n=SUM(Data!B2:B3) =_xlfn.CONCAT(\"a\",Data!A2)\n");
  // The stored results must already be right: 4 + 6.5 gives 10.5, and C1 builds on B1, itself a
  // formula in the same row, so aTea has to be calculated before aTea!.
  EXPECT_EQ(openpyxl(p, "new.xlsx", "#values\nq = wb['Q1 & Q2']\nprint(q['A1'].value, q['B1'].value, q['C1'].value)\n"),
            "10.5 aTea aTea!\n");
}

// Cells are built directly so that each carries a chosen number format. Serial 45296 is 5 January
// 2024, and the added .5 is half a day, hence 12:00. openpyxl returns datetimes only if the style
// marks the number as a date, so this checks value and style together.
TEST(XlsxCreate, NumberFormatsAndDatesOpenElsewhere) {
  testing::Project p;
  Sheet sheet{std::nullopt, "Formats", {}, 0};
  sheet.cells[{0, 0}] = Cell{std::nullopt, cell_value::Number{45296}, {NumberFormatKind::Date, 0}};
  sheet.cells[{0, 1}] = Cell{std::nullopt, cell_value::Number{0.1234}, {NumberFormatKind::Percent, 3}};
  sheet.cells[{0, 2}] = Cell{std::nullopt, cell_value::Number{1234.5}, {NumberFormatKind::Thousands, 2}};
  sheet.cells[{0, 3}] = Cell{std::nullopt, cell_value::Number{45296.5}, {NumberFormatKind::DateTime, 0}};
  auto bytes = xlsx_format_create(Workbook{{sheet}, {}, {}});
  ASSERT_TRUE(bytes) << bytes.error().text();
  p.write("formats.xlsx", *bytes);
  expect_well_formed(opened(*bytes));
  EXPECT_EQ(openpyxl(p, "formats.xlsx",
                     "#values\nr = wb['Formats'][1]\nprint([(c.value, c.number_format) for c in r])\n"),
            "[(datetime.datetime(2024, 1, 5, 0, 0), 'yyyy-mm-dd'), (0.1234, '0.000%'), (1234.5, '#,##0.00'), "
            "(datetime.datetime(2024, 1, 5, 12, 0), 'm/d/yy h:mm')]\n");
}

// A workbook needs at least one sheet, so an empty model is given Sheet1, whose dimension is A1
// although it has no cells.
TEST(XlsxCreate, EmptyWorkbookGetsSheet1AndOtherContentIsRefused) {
  auto bytes = xlsx_format_create(Workbook{});
  ASSERT_TRUE(bytes) << bytes.error().text();
  const Package package = opened(*bytes);
  EXPECT_THAT(part(package, "xl/workbook.xml"),
              HasSubstr("<bookViews><workbookView/></bookViews><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId2\"/></sheets>"));
  EXPECT_THAT(part(package, "xl/worksheets/sheet1.xml"), HasSubstr("<dimension ref=\"A1\"/>"));
  EXPECT_THAT(part(package, "xl/worksheets/sheet1.xml"), HasSubstr("<sheetData></sheetData>"));
  // The template parts are what a new workbook starts from, byte for byte.
  for (const auto& t : xlsx_template_parts()) {
    // These three parts list the sheets and so differ from the template. The rest must match
    // exactly; with no cells to format, even the styles part has nothing added.
    if (t.name == "[Content_Types].xml" || t.name == "xl/workbook.xml" || t.name == "xl/_rels/workbook.xml.rels") continue;
    EXPECT_EQ(part(package, t.name), t.bytes) << t.name;
  }
  EXPECT_EQ(xlsx_format_create(TextContent{"a,b"}).error(), FileError::refused("a spreadsheet takes `sheets` or `rows`"));
}

// Three sheets as a spreadsheet program leaves them: a calculation chain,
// an active tab, shared strings, a defined name per sheet.
std::string three_sheet_workbook() {
  // Each sheet gets 1 in A1 and its own name in B2, so the used range of Sheet1 and Sheet2 is
  // A1:B2. The edit tests depend on these positions.
  Workbook w;
  for (std::string name : {"Sheet1", "Sheet2", "Sheet3"}) {
    Sheet s{std::nullopt, name, {}, 0};
    s.cells[{0, 0}] = Cell{std::nullopt, cell_value::Number{1}, {}};
    s.cells[{1, 1}] = Cell{std::nullopt, cell_value::Text{name}, {}};
    w.sheets.push_back(s);
  }
  // This one formula ties Sheet3 to Sheet2: it blocks deleting Sheet2 and must follow when Sheet2
  // is renamed. The 2 beside it is the result stored with the formula, 1 * 2.
  w.sheets[2].cells[{2, 0}] = Cell{"Sheet2!A1*2", cell_value::Number{2}, {}};
  Package package = opened(xlsx_format_create(w).value());
  // Takes a copy of a part's text, lets `change` alter it and puts it back into the package under
  // the same name.
  auto put = [&](std::string_view name, auto&& change) {
    std::string text = part(package, name);
    change(text);
    package_part_put(package, name, text);
  };
  // The replacements rely on the exact text the writer produces, such as the self-closing
  // workbookView; if that text changes, they silently do nothing. Tabs and localSheetId count from
  // zero, so activeTab 2 is Sheet3 and name a belongs to Sheet2. Name c quotes its sheet although
  // it need not, which gives renaming both spellings to handle.
  put("xl/workbook.xml", [](std::string& t) {
    t = replace_all(t, "<workbookView/>", "<workbookView activeTab=\"2\"/>");
    t = replace_all(t, "</sheets>",
                    "</sheets><definedNames><definedName name=\"a\" localSheetId=\"1\">Sheet2!$A$1</definedName>"
                    "<definedName name=\"b\" localSheetId=\"2\">Sheet3!$A$1</definedName>"
                    "<definedName name=\"c\">&apos;Sheet2&apos;!$B$2</definedName></definedNames>");
  });
  // A calculation chain takes three entries that must agree: this relationship, the content type
  // override and the part itself. OneChangedCellRewritesOnlyItsElement expects the three to
  // disappear together.
  put("xl/_rels/workbook.xml.rels", [](std::string& t) {
    t = replace_all(t, "</Relationships>",
                    "<Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                    "calcChain\" Target=\"calcChain.xml\"/></Relationships>");
  });
  put("[Content_Types].xml", [](std::string& t) {
    t = content_types_add_override(t, "xl/calcChain.xml",
                                   "application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml");
  });
  package.push_back({"xl/calcChain.xml", "<calcChain><c r=\"A3\" i=\"3\"/></calcChain>"});
  return package_write(package).value();
}

TEST(XlsxEdit, AnEditThatChangesNothingKeepsEveryPart) {
  testing::Project p;
  const std::string bytes = three_sheet_workbook();
  p.write("before.xlsx", bytes);
  // Sheet2!A1 already holds 1, so the edit is valid but alters no cell. The parts must then stay
  // as they were, the calculation chain included.
  auto same = xlsx_edit(bytes, {edit::SetCells{"A1", {{Json(1)}}, "Sheet2"}});
  ASSERT_TRUE(same) << same.error().text();
  p.write("after.xlsx", *same);
  // zipcmp compares the entries of two archives and exits with a nonzero status when they differ;
  // the expectation looks for the [exit text in the command's output to notice that.
  const std::string compared = testing::run_command("zipcmp " + (p.root / "before.xlsx").string() + " " + (p.root / "after.xlsx").string() + " 2>&1");
  EXPECT_THAT(compared, Not(HasSubstr("[exit"))) << compared;
  expect_archive_form(p.root / "after.xlsx");
}

TEST(XlsxEdit, OneChangedCellRewritesOnlyItsElement) {
  testing::Project p;
  const std::string bytes = three_sheet_workbook();
  const Package before = opened(bytes);
  auto changed = xlsx_edit(bytes, {edit::SetCells{"C5", {{Json(7)}}, "Sheet2"}});
  ASSERT_TRUE(changed) << changed.error().text();
  const Package after = opened(*changed);
  expect_well_formed(after);
  EXPECT_EQ(part(after, "xl/worksheets/sheet1.xml"), part(before, "xl/worksheets/sheet1.xml"));
  EXPECT_EQ(part(after, "xl/worksheets/sheet3.xml"), part(before, "xl/worksheets/sheet3.xml"));
  const std::string& sheet2 = part(after, "xl/worksheets/sheet2.xml");
  // Rows keep their attributes but for spans (the blank stays where they stood).
  std::string expected = part(before, "xl/worksheets/sheet2.xml");
  // The expected sheet is built from the old one by the few differences allowed: C5 widens the
  // used range from A1:B2 to A1:C5, and a row 5 is added after the last row.
  expected = replace_all(expected, "<dimension ref=\"A1:B2\"/>", "<dimension ref=\"A1:C5\"/>");
  expected = replace_all(expected, "<row r=\"1\">", "<row r=\"1\" >");
  expected = replace_all(expected, "<row r=\"2\">", "<row r=\"2\" >");
  expected = replace_all(expected, "</row></sheetData>", "</row><row r=\"5\"><c r=\"C5\"><v>7</v></c></row></sheetData>");
  EXPECT_EQ(sheet2, expected);
  const std::string& workbook = part(after, "xl/workbook.xml");
  // After a changed cell, stored results elsewhere may be stale, so the workbook asks the program
  // that opens it to recalculate in full. The calculation chain is dropped with its relationship
  // and content type, since either one left behind would point at a part that is gone.
  EXPECT_THAT(workbook, HasSubstr("fullCalcOnLoad=\"1\""));
  EXPECT_EQ(package_part_find(after, "xl/calcChain.xml"), nullptr);
  EXPECT_THAT(part(after, "[Content_Types].xml"), Not(HasSubstr("calcChain")));
  EXPECT_THAT(part(after, "xl/_rels/workbook.xml.rels"), Not(HasSubstr("calcChain")));
  // The new number has no format of its own, so no style may be added.
  EXPECT_EQ(part(after, "xl/styles.xml"), part(before, "xl/styles.xml"));
  p.write("changed.xlsx", *changed);
  EXPECT_EQ(openpyxl(p, "changed.xlsx", "#values\nprint(wb.sheetnames, wb['Sheet2']['C5'].value, wb['Sheet3']['A3'].value)\n"),
            "['Sheet1', 'Sheet2', 'Sheet3'] 7 2\n");
  // The same cell is read both ways: its stored result above and its formula here, so neither may
  // be lost when another sheet changes.
  EXPECT_EQ(openpyxl(p, "changed.xlsx", "print(wb['Sheet3']['A3'].value)\n"), "=Sheet2!A1*2\n");
}

// Starts each edit from the same original bytes, so the deletion, the rename and the addition do
// not build on one another.
TEST(XlsxEdit, DeletingAndRenamingSheetsKeepsTheWorkbookConsistent) {
  const std::string bytes = three_sheet_workbook();
  EXPECT_EQ(xlsx_edit(bytes, {edit::DeleteSheet{"Sheet2"}}).error(),
            FileError::refused("Sheet3!A3 reads sheet Sheet2; change that formula before deleting the sheet"));

  // No formula reads Sheet1, so it can go. The sheets behind it move up one place, which is why
  // localSheetId 1 becomes 0 and 2 becomes 1; unchanged numbers would tie the names to the wrong
  // sheets. The active tab 2 would now be out of range and is reset to the first sheet.
  auto deleted = xlsx_edit(bytes, {edit::DeleteSheet{"Sheet1"}});
  ASSERT_TRUE(deleted) << deleted.error().text();
  Package after = opened(*deleted);
  expect_well_formed(after);
  EXPECT_EQ(package_part_find(after, "xl/worksheets/sheet1.xml"), nullptr);
  const std::string& workbook = part(after, "xl/workbook.xml");
  EXPECT_THAT(workbook, Not(HasSubstr("name=\"Sheet1\"")));
  EXPECT_THAT(workbook, HasSubstr("<definedName name=\"a\" localSheetId=\"0\">Sheet2!$A$1</definedName>"));
  EXPECT_THAT(workbook, HasSubstr("<definedName name=\"b\" localSheetId=\"1\">"));
  EXPECT_THAT(workbook, HasSubstr("<workbookView activeTab=\"0\" firstSheet=\"0\"/>"));
  EXPECT_THAT(part(after, "[Content_Types].xml"), Not(HasSubstr("sheet1.xml")));
  testing::Project p;
  p.write("deleted.xlsx", *deleted);
  EXPECT_EQ(openpyxl(p, "deleted.xlsx", "#values\nprint(wb.sheetnames, wb['Sheet3']['A3'].value)\n"), "['Sheet2', 'Sheet3'] 2\n");

  // The new name holds blanks and an ampersand, so references to it need quotes in formulas and
  // &amp; in XML. Both the bare Sheet2 and the quoted 'Sheet2' must be found. The renamed sheet's
  // own part does not contain its name and stays identical.
  auto renamed = xlsx_edit(bytes, {edit::RenameSheet{"Sheet2", "Q1 & Q2"}});
  ASSERT_TRUE(renamed) << renamed.error().text();
  // `after` is reused from here on, so further checks on the deleted workbook belong above this
  // line.
  after = opened(*renamed);
  const std::string& renamed_book = part(after, "xl/workbook.xml");
  EXPECT_THAT(renamed_book, HasSubstr("<sheet name=\"Q1 &amp; Q2\""));
  EXPECT_THAT(renamed_book, HasSubstr(">'Q1 &amp; Q2'!$A$1</definedName>"));
  EXPECT_THAT(renamed_book, HasSubstr(">'Q1 &amp; Q2'!$B$2</definedName>"));
  EXPECT_THAT(part(after, "xl/worksheets/sheet3.xml"), HasSubstr("<f>'Q1 &amp; Q2'!A1*2</f>"));
  EXPECT_EQ(part(after, "xl/worksheets/sheet2.xml"), part(opened(bytes), "xl/worksheets/sheet2.xml"));

  auto added = xlsx_edit(bytes, {edit::AddSheet{"More", {{Json("x")}}}});
  ASSERT_TRUE(added) << added.error().text();
  after = opened(*added);
  // The sheet id is one above the highest in use, 3 + 1. The relationship id is rId5, not one
  // above the rId9 that the fixture gave the calculation chain.
  EXPECT_THAT(part(after, "xl/workbook.xml"), HasSubstr("<sheet name=\"More\" sheetId=\"4\" r:id=\"rId5\"/>"));
  EXPECT_THAT(part(after, "[Content_Types].xml"), HasSubstr("PartName=\"/xl/worksheets/sheet4.xml\""));
}

TEST(XlsxEdit, AGroupWhoseMasterDoesNotReadIsNotRewritten) {
  Package package = opened(xlsx_format_create(Workbook{{Sheet{std::nullopt, "Data", {}, 0}}, {}, {}}).value());
  // A2 has no formula text of its own and depends on the master in A1, whose array constant cannot
  // be read here. Changing one member means writing out the others as separate formulas, which is
  // impossible without the master, so the edit is refused.
  package_part_put(package, "xl/worksheets/sheet1.xml",
                   "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"0\" ref=\"A1:A2\">{1,2}+B1</f><v>3</v></c>"
                   "<c r=\"B1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row></sheetData></worksheet>");
  const std::string bytes = package_write(package).value();
  EXPECT_EQ(xlsx_edit(bytes, {edit::SetCells{"A2", {{Json(5)}}, "Data"}}).error(),
            FileError::refused("Data!A2 belongs to a shared formula QIV cannot read; change it in another spreadsheet program"));
  // B1 lies outside the group, so its edit goes through although the master formula refers to it;
  // the group can stay as it stands.
  EXPECT_TRUE(xlsx_edit(bytes, {edit::SetCells{"B1", {{Json(5)}}, "Data"}}));
}

// Takes the same path as a user of the tools: write, read, edit, then an edit that must fail.
// B2:B6 holds 1 to 5, so the summary reports 15 for the new formula.
TEST(XlsxEdit, ThroughTheFilesTool) {
  testing::Project p;
  const Json rows = Json::array({Json::array({"Item", "Amount"}), Json::array({"a", 1}), Json::array({"b", 2}),
                                 Json::array({"c", 3}), Json::array({"d", 4}), Json::array({"e", 5})});
  p.ok("files.write", Json::object({{"path", "book.xlsx"},
                                    {"sheets", Json::array({Json::object({{"name", "Data"}, {"rows", rows}}),
                                                            Json::object({{"name", "Summary"}, {"rows", rows}})})}}));
  const std::string version = p.ok("files.read", Json::object({{"path", "book.xlsx"}})).value("version", "");
  const Json edited = p.ok("files.edit", Json::object({{"path", "book.xlsx"},
                                                       {"edits", Json::object({{"sheet", "Summary"}, {"cell", "B7"}, {"value", "=SUM(B2:B6)"}})}}));
  EXPECT_THAT(edited.value("summary", ""), HasSubstr(". Now Summary!B7 = 15"));
  // Makes Summary depend on Data, which is what turns the deletion below into an error.
  p.ok("files.edit", Json::object({{"path", "book.xlsx"},
                                   {"edits", Json::object({{"sheet", "Summary"}, {"cell", "A1"}, {"value", "=Data!A1"}})}}));
  const std::string kept = p.read("book.xlsx");
  EXPECT_EQ(p.fails("files.edit", Json::object({{"path", "book.xlsx"}, {"edits", Json::object({{"delete_sheet", "Data"}})}})),
            "tool error: Summary!A1 reads sheet Data; change that formula before deleting the sheet");
  // A refused edit must leave the file on disk byte for byte as it was.
  EXPECT_EQ(p.read("book.xlsx"), kept);
  (void)version;
}

}  // namespace
}  // namespace qiv::files

namespace qiv::files {
namespace {

// A worksheet as read for rewriting, and the model of it to edit.
struct ReadSheet {
  // Kept beside the sheet because rewriting takes the workbook by non-const reference along with
  // the sheet.
  XlsxWorkbook book;
  XlsxSheet sheet;
};

// Builds the state a rewrite starts from without a zip package. EXPECT is used since ASSERT cannot
// return from a function that has a result.
ReadSheet read_for_rewrite(std::string xml, std::string styles = {}) {
  ReadSheet r;
  // Index 4 picks the styles part by its place in the template's order, so reordering the template
  // breaks this. Styles come first because reading the cells takes their formats.
  r.book.styles = styles_read(styles.empty() ? std::string(xlsx_template_parts()[4].bytes) : styles, "xl/styles.xml");
  r.sheet.name = "S";
  EXPECT_TRUE(read_sheet_data(xml, {}, r.book.styles.formats, false, true, r.sheet));
  // The text is moved last, after it has been parsed. The rewrite splices into raw_xml, so it must
  // be the same text the cells were read from.
  r.sheet.raw_xml = std::move(xml);
  return r;
}

// Returns what stands between the sheetData tags, with or without a prefix. The 10 is the length
// of sheetData>, and the end is the last </ before the final match. For <sheetData>ab</sheetData>,
// a is 1 and b is 13, so two characters are taken from position 11. The opening tag must have no
// attributes and must not close itself.
std::string sheet_data_of(const std::string& xml) {
  const std::size_t a = xml.find("sheetData>");
  const std::size_t b = xml.rfind("</", xml.rfind("sheetData>"));
  return xml.substr(a + 10, b - a - 10);
}

TEST(XlsxRewrite, WorksheetCases) {
  struct Case {
    std::string name;
    std::string data;
    std::function<void(Sheet&)> change;
    std::string rows;
  };
  auto number = [](double x) { return Cell{std::nullopt, cell_value::Number{x}, {}}; };
  // Keys count from zero, so {1, 1} is B2 and {3, 2} is C4. Clearing a cell removes its element
  // unless it has a style, which must outlive the value. In the shared group, A1 gets its new
  // formula while A2 and A3 are written out from the old master, shifted by their rows: B1*2
  // becomes B2*2 and B3*2. The blank after r="2" is where spans or other attributes followed; ht
  // and customHeight are kept.
  const std::vector<Case> cases = {
      {"a cleared cell keeps its style",
       "<row r=\"2\" spans=\"1:2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" s=\"1\"><v>5</v></c></row>",
       [](Sheet& s) { s.cells.erase({1, 1}); }, "<row r=\"2\" ><c r=\"A2\"><v>1</v></c><c r=\"B2\" s=\"1\"/></row>"},
      {"a cleared cell without style goes",
       "<row r=\"2\" ht=\"30\" customHeight=\"1\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>5</v></c></row>",
       [](Sheet& s) { s.cells.erase({1, 1}); }, "<row r=\"2\" ht=\"30\" customHeight=\"1\"><c r=\"A2\"><v>1</v></c></row>"},
      {"an empty styled cell stays until it gets a value",
       "<row r=\"4\"><c r=\"A4\"><v>1</v></c><c r=\"C4\" s=\"1\"/></row>",
       [&](Sheet& s) { s.cells[{3, 0}] = number(2); }, "<row r=\"4\" ><c r=\"A4\"><v>2</v></c><c r=\"C4\" s=\"1\"/></row>"},
      {"a value in an empty styled cell keeps the style",
       "<row r=\"4\"><c r=\"C4\" s=\"1\"/></row>",
       [&](Sheet& s) { s.cells[{3, 2}] = number(2); }, "<row r=\"4\" ><c r=\"C4\" s=\"1\"><v>2</v></c></row>"},
      {"a changed master rewrites its group",
       "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"0\" ref=\"A1:A3\">B1*2</f><v>0</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row><row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row>",
       [](Sheet& s) { s.cells[{0, 0}].formula = "B1*3"; },
       "<row r=\"1\" ><c r=\"A1\"><f>B1*3</f><v>0</v></c></row><row r=\"2\" ><c r=\"A2\"><f>B2*2</f><v>0</v></c></row>"
       "<row r=\"3\" ><c r=\"A3\"><f>B3*2</f><v>0</v></c></row>"},
      {"a row whose cells all went",
       "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>1</v></c></row>",
       [](Sheet& s) { s.cells.clear(); }, "<row r=\"1\" ></row><row r=\"2\" ></row>"},
  };
  for (const auto& c : cases) {
    ReadSheet r = read_for_rewrite(
        "<worksheet><dimension ref=\"A1\"/><sheetData>" + c.data + "</sheetData><mergeCells count=\"1\"/></worksheet>");
    // The edited sheet starts as a copy of the cells read, so the one difference the rewrite can
    // find is what `change` does.
    Sheet edited{0, "S", r.sheet.cells, 0};
    c.change(edited);
    const auto xml = rewrite_worksheet_from(r.sheet, r.sheet.cells, edited, r.book);
    ASSERT_TRUE(xml) << c.name;
    EXPECT_EQ(sheet_data_of(*xml), c.rows) << c.name;
    // The old dimension is A1 in each case, so this shows it being recomputed from the edited
    // cells. The mergeCells check after it shows that text behind the rows is carried over.
    EXPECT_THAT(*xml, HasSubstr("<dimension ref=\"" + sheet_used_range(edited) + "\"/>")) << c.name;
    EXPECT_THAT(*xml, HasSubstr("</sheetData><mergeCells count=\"1\"/></worksheet>")) << c.name;
  }
}

// New elements have to take the x: prefix as well, down to is and t, or they would fall outside
// the worksheet's namespace. The source has no dimension element, and none is added.
TEST(XlsxRewrite, APrefixedWorksheetKeepsItsPrefix) {
  ReadSheet r = read_for_rewrite("<x:worksheet><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>");
  Sheet edited{0, "S", r.sheet.cells, 0};
  edited.cells[{0, 1}] = Cell{std::nullopt, cell_value::Text{"t"}, {}};
  EXPECT_EQ(rewrite_worksheet_from(r.sheet, r.sheet.cells, edited, r.book).value(),
            "<x:worksheet><x:sheetData><x:row r=\"1\" ><x:c r=\"A1\"><x:v>1</x:v></x:c><x:c r=\"B1\" t=\"inlineStr\"><x:is>"
            "<x:t xml:space=\"preserve\">t</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>");
}

TEST(XlsxNewWorksheet, WidthsAndHeaders) {
  XlsxWorkbook book = xlsx_read(Package(xlsx_template_parts().begin(), xlsx_template_parts().end()), true).value();
  auto text = [](std::string t) { return Cell{std::nullopt, cell_value::Text{std::move(t)}, {}}; };
  Sheet empty{std::nullopt, "E", {}, 0};
  const std::string none = new_worksheet_xml(empty, book);
  EXPECT_THAT(none, HasSubstr("<dimension ref=\"A1\"/>"));
  EXPECT_THAT(none, HasSubstr("<sheetData></sheetData>"));
  EXPECT_THAT(none, Not(HasSubstr("<cols>")));

  Sheet wide{std::nullopt, "W", {}, 0};
  wide.cells[{0, 0}] = text(std::string(20, 'a'));
  wide.cells[{0, 1}] = text(std::string(9, 'b'));
  wide.cells[{0, 2}] = text(std::string(60, 'c'));
  wide.cells[{0, 3}] = text("short");
  const std::string widths = new_worksheet_xml(wide, book);
  // The widths agree with 1.1 per character plus 2, held between 8.43 and 60: 20 characters give
  // 24.00, 9 give 11.90, 60 would give 68 and are capped, and 5 would give 7.5 and are raised.
  EXPECT_THAT(widths, HasSubstr("<cols><col min=\"1\" max=\"1\" width=\"24.00\" customWidth=\"1\"/>"
                                "<col min=\"2\" max=\"2\" width=\"11.90\" customWidth=\"1\"/>"
                                "<col min=\"3\" max=\"3\" width=\"60.00\" customWidth=\"1\"/>"
                                "<col min=\"4\" max=\"4\" width=\"8.43\" customWidth=\"1\"/></cols>"));
  EXPECT_THAT(widths, Not(HasSubstr(" s=\"")));  // one row: no header

  // A first row counts as a header when it is all text and another row follows. Adding A2 makes it
  // bold through style 2, and A2 itself stays plain.
  Sheet header = wide;
  header.cells[{1, 0}] = Cell{std::nullopt, cell_value::Number{1}, {}};
  const std::string bold = new_worksheet_xml(header, book);
  EXPECT_THAT(bold, HasSubstr("<c r=\"A1\" s=\"2\" t=\"inlineStr\">"));
  EXPECT_THAT(bold, HasSubstr("<c r=\"A2\"><v>1</v></c>"));
  // One number in the first row is enough to end the header, so A1 loses its style even though the
  // bold style is already in the book.
  header.cells[{0, 3}] = Cell{std::nullopt, cell_value::Number{3}, {}};
  EXPECT_THAT(new_worksheet_xml(header, book), HasSubstr("<c r=\"A1\" t=\"inlineStr\">"));
}

TEST(XlsxWriteWorkbook, WorkbookPartCases) {
  // A workbook part in its own forms: prefixed, without xmlns:r, without
  // calcPr, sheets on separate lines, sheet ids with a gap.
  Package package = opened(xlsx_format_create(Workbook{{Sheet{std::nullopt, "A", {}, 0}}, {}, {}}).value());
  // The edit must cope with this form: new elements take the x: prefix, the r namespace is
  // declared on the root because r:id needs it, and the new sheet id is 7 + 1 = 8. The line breaks
  // between sheets go as the list is rewritten, while definedNames stays and calcPr is added after
  // it, the order the workbook schema asks for.
  package_part_put(package, "xl/workbook.xml",
                   "<x:workbook xmlns:x=\"m\"><x:sheets>\n  <x:sheet name=\"A\" sheetId=\"7\" r:id=\"rId2\"/>\n</x:sheets>"
                   "<x:definedNames><x:definedName name=\"n\">A!$A$1</x:definedName></x:definedNames></x:workbook>");
  auto written = xlsx_edit(package_write(package).value(), {edit::AddSheet{"B", {}}});
  ASSERT_TRUE(written) << written.error().text();
  const std::string workbook = part(opened(*written), "xl/workbook.xml");
  EXPECT_EQ(workbook,
            "<x:workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" xmlns:x=\"m\">"
            "<x:sheets><x:sheet name=\"A\" sheetId=\"7\" r:id=\"rId2\"/><x:sheet name=\"B\" sheetId=\"8\" r:id=\"rId3\"/></x:sheets>"
            "<x:definedNames><x:definedName name=\"n\">A!$A$1</x:definedName></x:definedNames><x:calcPr fullCalcOnLoad=\"1\"/></x:workbook>");
}

}  // namespace
}  // namespace qiv::files

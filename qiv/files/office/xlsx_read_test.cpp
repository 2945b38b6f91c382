/*
 * Builds small spreadsheet packages and bare worksheet fragments in memory and checks what the
 * reader makes of them. Cell-level tests wrap rows in worksheet(), run read_sheet_data through
 * read_data() with fixed shared strings and formats, and compare the text that cells_of() prints.
 * No formula is evaluated on that path, so those values are the cached ones. Workbook-level tests
 * assemble parts with workbook_package() and call xlsx_read, which also resolves relationships,
 * loads strings and styles and evaluates formulas. The last tests go through real files and the
 * files tool, where display reads and edits treat the cell limit differently.
 */
#include "qiv/files/office/xlsx_read.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "qiv/files/cell_text.hpp"
#include "qiv/files/test_support.hpp"

namespace qiv::files {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Doubles as the stem of the relationship types below, which append "/worksheet", "/styles" and so
// on. The reader also accepts "x/worksheet" in a later test, so it does not depend on this stem.
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Rows go in as raw XML. Empty data still gives a sheetData element, which reads as a sheet
// without cells; leaving the element out would be an error instead.
std::string worksheet(std::string_view data) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + std::string(kMain) + "\"><sheetData>" +
         std::string(data) + "</sheetData></worksheet>";
}

struct SheetSource {
  // Spliced into an attribute as it stands, so a caller writes "Data &amp; More" to get the sheet
  // name "Data & More".
  std::string name;
  std::string xml;  // empty: a chart sheet
};

// A package as a spreadsheet program lays it out, with the parts given.
Package workbook_package(const std::vector<SheetSource>& sheets, std::string_view shared = {},
                         std::string_view styles = {}, std::string_view workbook_pr = {}) {
  Package p;
  p.push_back({"[Content_Types].xml", "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"></Types>"});
  p.push_back({"_rels/.rels", "<Relationships><Relationship Id=\"rId1\" Type=\"" + std::string(kRel) +
                                  "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
  std::string book = "<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kRel) + "\">" +
                     std::string(workbook_pr) + "<sheets>";
  std::string rels = "<Relationships>";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Sheet ids start at rId10 because rId1 and rId2 in the same relationships part belong to the
    // shared strings and the styles.
    const std::string id = "rId" + std::to_string(i + 10);
    book += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    // A chart sheet gets a sheet element like the others; what tells it apart is the type of its
    // relationship.
    if (sheets[i].xml.empty()) {
      rels += "<Relationship Id=\"" + id + "\" Type=\"" + std::string(kRel) + "/chartsheet\" Target=\"chartsheets/c" +
              std::to_string(i) + ".xml\"/>";
      p.push_back({"xl/chartsheets/c" + std::to_string(i) + ".xml", "<chartsheet/>"});
    } else {
      rels += "<Relationship Id=\"" + id + "\" Type=\"" + std::string(kRel) + "/worksheet\" Target=\"worksheets/s" +
              std::to_string(i) + ".xml\"/>";
      p.push_back({"xl/worksheets/s" + std::to_string(i) + ".xml", sheets[i].xml});
    }
  }
  book += "</sheets></workbook>";
  // Without shared strings, both the part and its relationship are left out, so the reader also
  // meets workbooks that have neither. Styles are handled the same way.
  if (!shared.empty()) {
    rels += "<Relationship Id=\"rId1\" Type=\"" + std::string(kRel) + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    p.push_back({"xl/sharedStrings.xml", std::string(shared)});
  }
  if (!styles.empty()) {
    // This target is absolute from the package root, while the others are relative to xl/, so both
    // ways of resolving a target are exercised.
    rels += "<Relationship Id=\"rId2\" Type=\"" + std::string(kRel) + "/styles\" Target=\"/xl/styles.xml\"/>";
    p.push_back({"xl/styles.xml", std::string(styles)});
  }
  rels += "</Relationships>";
  // Added last because both texts are complete only after the sheets, strings and styles have been
  // gone through. The reader therefore cannot rely on the workbook part coming before its sheets.
  p.push_back({"xl/workbook.xml", book});
  p.push_back({"xl/_rels/workbook.xml.rels", rels});
  return p;
}

std::string show(const CellValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The branches discard one another at compile time, one per alternative of CellValue. A
        // new alternative needs its own line here, or the lambda would reach its end without a
        // string.
        if constexpr (std::is_same_v<T, cell_value::Empty>) return "empty";
        if constexpr (std::is_same_v<T, cell_value::Number>) return "n:" + number_to_text(x.value);
        if constexpr (std::is_same_v<T, cell_value::Text>) return "s:" + x.text;
        if constexpr (std::is_same_v<T, cell_value::Bool>) return x.value ? "b:1" : "b:0";
        if constexpr (std::is_same_v<T, cell_value::Error>) return "e:" + x.text;
      },
      v);
}

// Every stored cell as "B2=n:3" or "B2=n:3 f:A1*2", in order.
std::string cells_of(const Sheet& sheet) {
  std::string out;
  for (const auto& [key, cell] : sheet.cells) {
    if (!out.empty()) out += " | ";
    // Keys are row first, then column, both from zero: {1, 0} prints as A2.
    out += cell_name(key.first, key.second) + "=" + show(cell.value);
    if (cell.formula) out += " f:" + *cell.formula;
  }
  return out;
}

// A failed read is reported by the EXPECT but does not stop the test, which goes on with whatever
// the sheet holds by then.
XlsxSheet read_data(std::string_view data, bool date1904 = false, bool keep_raw = false) {
  XlsxSheet sheet;
  sheet.name = "S";
  // Five strings, so indexes 0 to 4 resolve and the index 9 used below is out of range.
  const std::vector<std::string> shared = {"s0", "s1", "s2", "s3", "s4"};
  // A cell's s attribute indexes this list: s="1" makes a date cell, and a cell without s is
  // compared as a plain number.
  const std::vector<NumberFormat> formats = {NumberFormat{}, NumberFormat{NumberFormatKind::Date, 0}};
  EXPECT_TRUE(read_sheet_data(worksheet(data), shared, formats, date1904, keep_raw, sheet));
  return sheet;
}

TEST(XlsxStyles, FormatCodesAndIds) {
  struct Case {
    std::string_view code;
    NumberFormat format;
  };
  // Elapsed time and AM/PM codes fall back to the default format. Letters and signs inside quotes
  // do not count, so "day" is no date code. Only the first section decides: [Red]0.0;-0.0 gives
  // one decimal.
  const Case cases[] = {
      {"[h]:mm:ss", {}},
      {"h:mm AM/PM", {}},
      {"dd/mm/yyyy hh:mm", {NumberFormatKind::DateTime, 0}},
      {"0.000%", {NumberFormatKind::Percent, 3}},
      {"#,##0.00", {NumberFormatKind::Thousands, 2}},
      {"0.00E+00", {NumberFormatKind::Fixed, 2}},
      {"\"Total \"0", {NumberFormatKind::Fixed, 0}},
      {"[Red]0.0;-0.0", {NumberFormatKind::Fixed, 1}},
      {"\"day\"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(number_format_of_code(c.code), c.format) << c.code;
  // A built-in id wins over the file's own table: 14 stays a date although the map offers 0.00 for
  // it. Ids with neither a usable built-in meaning nor an entry give the default format.
  EXPECT_EQ(number_format_of_id(14, {{14, "0.00"}}).kind, NumberFormatKind::Date);
  EXPECT_EQ(number_format_of_id(164, {}), NumberFormat{});
  EXPECT_EQ(number_format_of_id(18, {}), NumberFormat{});
}

TEST(XlsxStyles, ReadsTheFirstCellXfsOnly) {
  const auto styles = styles_read(
      "<x:styleSheet><x:numFmts><x:numFmt numFmtId=\"164\" formatCode=\"0.0&quot;%&quot;\"/><x:numFmt numFmtId=\"-1\" "
      "formatCode=\"0\"/></x:numFmts><x:cellXfs count=\"3\"><x:xf numFmtId=\"14\"/><x:xf><x:alignment/></x:xf>"
      "<x:xf numFmtId=\"164\"/></x:cellXfs><x:cellXfs><x:xf numFmtId=\"10\"/></x:cellXfs></x:styleSheet>",
      "xl/styles.xml");
  EXPECT_EQ(styles.prefix, "x:");
  // Three formats, not four: the second cellXfs is ignored. Cell style indexes count within the
  // first list, so adding the other would shift or extend them.
  ASSERT_EQ(styles.formats.size(), 3u);
  EXPECT_EQ(styles.formats[0].kind, NumberFormatKind::Date);
  EXPECT_EQ(styles.formats[1], NumberFormat{});
  // Once the entities are decoded the code is 0.0"%". The percent sign is quoted text, so this is
  // a fixed format with one decimal and no percentage.
  EXPECT_EQ(styles.formats[2], (NumberFormat{NumberFormatKind::Fixed, 1}));
  EXPECT_EQ(styles.xfs[1], "<x:xf><x:alignment/></x:xf>");
  // The entry with numFmtId -1 is dropped; only 164 remains.
  EXPECT_EQ(styles.num_fmts.size(), 1u);
  EXPECT_TRUE(styles_read("<styleSheet><cellXfs/></styleSheet>", std::nullopt).formats.empty());
}

TEST(XlsxCells, ValuesByType) {
  struct Case {
    std::string_view data, cells;
  };
  // Positions: a cell without a usable r takes the column after the previous one, and even an
  // empty or unreadable cell uses up its place, so abc in B1 still leaves +3 in C1. "bad" and
  // XFE1, one past the last column XFD, count as no reference. The row's number beats the one in
  // the cell reference: A1 inside row 5 is A5. A row without a usable number follows the previous
  // row, so the one after r="7" is row 8.
  const Case cases[] = {
      {"<row r=\"1\"><c r=\"A1\" t=\"s\"><v> 2 </v></c><c t=\"s\"><v>9</v></c></row>", "A1=s:s2"},
      {"<row><c t=\"b\"/><c t=\"b\"><v>true</v></c><c t=\"b\"><v>1</v></c></row>", "A1=b:0 | B1=b:0 | C1=b:1"},
      {"<row><c r=\"C1\"/><c><v>4</v></c></row>", "D1=n:4"},
      {"<row r=\"5\"><c r=\"A1\"><v>1</v></c></row>", "A5=n:1"},
      {"<row><c><v>1</v></c></row><row><c><v>2</v></c></row><row r=\"7\"/><row><c><v>8</v></c></row>",
       "A1=n:1 | A2=n:2 | A8=n:8"},
      {"<row r=\"0\"><c><v>1</v></c></row><row><c><v>2</v></c></row>", "A1=n:1 | A2=n:2"},
      {"<row><c t=\"d\"><v>2024-01-05T10:00:00</v></c><c t=\"d\"><v>soon</v></c></row>", "A1=n:45296"},
      {"<row><c t=\"e\"><v>#DIV/0!</v></c><c t=\"str\"><v> a </v></c><c t=\"inlineStr\"><is><r><t>x</t></r><t>y</t></is></c></row>",
       "A1=e:#DIV/0! | B1=s: a  | C1=s:xy"},
      {"<row><c><v> 1.5e2 </v></c><c><v>abc</v></c><c t=\"n\"><v>+3</v></c><c><v>inf</v></c></row>", "A1=n:150 | C1=n:3"},
      {"<row><c r=\"bad\"><v>1</v></c><c r=\"XFE1\"><v>2</v></c></row>", "A1=n:1 | B1=n:2"},
      {"<row><c><v>1</v></c><c r=\"A1\"><v>2</v></c></row>", "A1=n:2"},
      {"<row><c><f t=\"array\" ref=\"A1:A2\">B1:B2*2</f><v>6</v></c></row>", "A1=n:6"},
      {"<row><c><v>1</v></c><extLst><c><v>3</v></c></extLst></row>", "A1=n:1 | B1=n:3"},
  };
  // Values: an index outside the shared strings, an unparsable number or a bad date leaves no
  // cell, whereas a bool without a value is stored as false, and only "1" is true. A date with a
  // time keeps just the day, 45296. A position given twice keeps the later value. An array formula
  // keeps its cached value but not its formula.
  for (const auto& c : cases) EXPECT_EQ(cells_of(read_data(c.data)), c.cells) << c.data;
}

TEST(XlsxCells, DatesOfA1904Workbook) {
  const std::string data =
      "<row><c s=\"1\"><v>0</v></c><c><v>0</v></c><c s=\"1\" t=\"d\"><v>2024-01-05</v></c></row>";
  // Day 0 of the 1904 system is day 1462 of the 1900 system. Only numbers in a date format are
  // shifted: B1 is a plain 0 and stays, and C1 is an ISO date, which gives the same serial in
  // either system.
  EXPECT_EQ(cells_of(read_data(data, true)), "A1=n:1462 | B1=n:0 | C1=n:45296");
  EXPECT_EQ(cells_of(read_data(data, false)), "A1=n:0 | B1=n:0 | C1=n:45296");
}

TEST(XlsxCells, SharedFormulas) {
  struct Case {
    std::string_view data, cells;
  };
  // A child's formula is the master's moved by the distance between the two cells, with $ parts
  // held fixed. In the second case B1 lies one row up and one column right of A2, so $C2 becomes
  // $C1 and D$1 becomes E$1. Since the master may come later, children can be settled only once it
  // is known. A child without a cached value is still stored, as an empty cell.
  const Case cases[] = {
      {"<row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"0\" ref=\"A1:A3\">B1*2</f><v>2</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>"
       "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/></c></row>",
       "A1=n:2 f:B1*2 | A2=n:4 f:B2*2 | A3=empty f:B3*2"},
      // The master after its child.
      {"<row r=\"1\"><c r=\"B1\"><f t=\"shared\" si=\"4\"/><v>1</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"4\" ref=\"A2:B1\">$C2+D$1</f><v>1</v></c></row>",
       "B1=n:1 f:$C1+E$1 | A2=n:1 f:$C2+D$1"},
      // No master: the child keeps its cached value and no formula.
      {"<row><c><f t=\"shared\" si=\"7\"/><v>5</v></c><c><f t=\"shared\" si=\"7\"/></c></row>", "A1=n:5 | B1=empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(cells_of(read_data(c.data)), c.cells) << c.data;
}

TEST(XlsxCells, ChildrenOfAMasterThatDoesNotReadKeepNoFormula) {
  // A table reference and an array constant are the two kinds of master formula tried here.
  for (std::string_view master : {"SUM(Table1[Amount])+A1", "{1,2}+A1"}) {
    const std::string data = "<row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"0\" ref=\"A1:A2\">" + std::string(master) +
                             "</f><v>3</v></c></row><row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>";
    const XlsxSheet sheet = read_data(data);
    ASSERT_EQ(sheet.cells.size(), 2u) << master;
    EXPECT_FALSE(sheet.cells.at({1, 0}).formula) << master;
    EXPECT_EQ(show(sheet.cells.at({1, 0}).value), "n:4");
    // The set holds the master A1 as well as its child, since changing either one would disturb
    // the group.
    EXPECT_EQ(sheet.unreadable_shared, (std::set<CellKey>{{0, 0}, {1, 0}}));
  }
}

TEST(XlsxCells, RawCellsAndRowAttributes) {
  const XlsxSheet sheet =
      read_data("<row r=\"2\" spans=\"1:2\" ht=\"20\" customHeight='1'><c r=\"A2\" s=\"1\"><v>1</v></c><c r=\"B2\"/></row>", false, true);
  // The key 1 is row 2. The r and spans attributes are left out, the rest keep their order, and
  // single quotes come back as double quotes.
  EXPECT_EQ(sheet.row_attrs.at(1), "ht=\"20\" customHeight=\"1\"");
  ASSERT_EQ(sheet.raw_cells.size(), 2u);
  EXPECT_EQ(sheet.raw_cells.at({1, 0}).xml, "<c r=\"A2\" s=\"1\"><v>1</v></c>");
  EXPECT_EQ(sheet.raw_cells.at({1, 0}).style, 1u);
  // B2 has neither value nor formula, so it is not in cells, yet its raw element is kept for the
  // rewrite.
  EXPECT_FALSE(sheet.raw_cells.at({1, 1}).stored);
}

TEST(XlsxCells, NoSheetDataAndEmptySheetData) {
  XlsxSheet sheet;
  sheet.name = "Notes";
  // The name has to be set before the call because the message quotes it. A missing sheetData
  // fails, while the self-closed one below is a valid empty sheet.
  EXPECT_EQ(read_sheet_data("<worksheet/>", {}, {}, false, false, sheet).error(), "sheet Notes has no cell data");
  EXPECT_TRUE(read_sheet_data("<x:worksheet><x:sheetData/></x:worksheet>", {}, {}, false, false, sheet));
  EXPECT_EQ(sheet.prefix, "x:");
  EXPECT_TRUE(sheet.cells.empty());
}

TEST(XlsxCells, LastRowIndex) {
  struct Case {
    std::string_view text, prefix;
    std::optional<std::uint32_t> index;
  };
  // Only the last row tag counts: when it has no r the answer is none, with no falling back to an
  // earlier row. The tag name must match in full, prefix included, so rowBreaks is passed over. A
  // tag cut off before its ">" gives none.
  const Case cases[] = {
      {"<row r=\"1\"/><row r=\"1048576\"><c/></row>", "", 1048575},
      {"<row r=\"3\"/><row><c/></row>", "", std::nullopt},
      {"<row r=\"3\"/><rowBreaks/>", "", 2},
      {"<x:row r=\"3\"/><row r=\"9\"/>", "x:", 2},
      {"<row r=\"0\"/>", "", std::nullopt},
      {"<row r=\"+4\">", "", 3},
      {"<row r=\"4\"", "", std::nullopt},
      {"<row", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(last_row_index(c.text, c.prefix), c.index) << c.text;
}

TEST(XlsxCells, ADisplayReadStopsAtTheCellLimitAndAWholeReadDoesNot) {
  std::string data;
  for (int r = 1; r <= 150; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 1000; ++c) data += "<c><v>1</v></c>";
    data += "</row>";
  }
  const XlsxSheet cut = read_data(data);
  EXPECT_EQ(cut.cells.size(), 100'000u);
  // 100 rows of 1,000 cells fill the limit exactly, which leaves 50 of the 150 rows.
  EXPECT_EQ(cut.rows_not_read, 50u);
  // keep_raw lifts the limit, because a rewrite from a cut sheet would lose the rows beyond it.
  const XlsxSheet whole = read_data(data, false, true);
  EXPECT_EQ(whole.cells.size(), 150'000u);
  EXPECT_EQ(whole.rows_not_read, 0u);
}

TEST(XlsxRead, WorkbookSheetsStringsAndFormulas) {
  const auto book = xlsx_read(
      workbook_package({{"Data &amp; More", worksheet("<row><c t=\"s\"><v>0</v></c><c><v>2</v></c><c><f>B1*3</f><v>0</v></c></row>")},
                        {"Chart1", ""},
                        {"Summary", worksheet("<row><c><f>'Data &amp; More'!C1+1</f></c></row>")}},
                       "<sst><si><r><t>Hello </t></r><r><t>world</t></r><rPh><t>ハ</t></rPh></si><si/></sst>"),
      false);
  ASSERT_TRUE(book) << book.error();
  ASSERT_EQ(book->entries.size(), 3u);
  EXPECT_FALSE(book->entries[1].sheet);
  // Chart1 has an entry but no sheet, so positions in entries and sheets differ: Summary is entry
  // 2 and sheet 1.
  ASSERT_EQ(book->sheets.size(), 2u);
  EXPECT_EQ(book->sheets[0].name, "Data & More");
  // The text runs of a shared string are joined and the phonetic rPh text is left out. C1 was
  // cached as 0 and is evaluated to 2*3 = 6.
  EXPECT_EQ(cells_of(book->sheets[0]), "A1=s:Hello world | B1=n:2 | C1=n:6 f:B1*3");
  // 7 is the evaluated 6 plus 1; the cached 0 in the other sheet would have given 1. The quoted
  // sheet name matches only after its entity is decoded.
  EXPECT_EQ(cells_of(book->sheets[1]), "A1=n:7 f:'Data & More'!C1+1");
  EXPECT_EQ(chart_sheet_notes(book->entries, {"first"}),
            (std::vector<std::string>{"first", "Chart1 is a chart sheet and is not shown here."}));
  // Here the package is written to bytes first, so the read starts from the archive as a real file
  // would.
  const auto content =
      xlsx_format_read(package_write(workbook_package({{"Data", worksheet("")}, {"Chart1", ""}})).value());
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(std::get<Workbook>(*content).chart_warnings,
            std::vector<std::string>{"Chart1 is a chart sheet and is not shown here."});
}

TEST(XlsxRead, ASharedStringTakesCdataAsItStands) {
  const auto book = xlsx_read(
      workbook_package({{"Data", worksheet("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>")}},
                       "<sst><si><t><![CDATA[a &amp; <b>]]></t></si>"
                       "<si><r><t>x &amp; </t></r><r><t><![CDATA[&lt;]]></t></r></si></sst>"),
      false);
  ASSERT_TRUE(book) << book.error();
  // Entities are decoded in ordinary text but not inside CDATA. In the second string the first run
  // becomes "x & " and the CDATA run keeps its four characters, even though both belong to one
  // string.
  EXPECT_EQ(cells_of(book->sheets[0]), "A1=s:a &amp; <b> | B1=s:x & &lt;");
}

TEST(XlsxRead, WorkbookPartsWhereverTheRelationshipsSay) {
  Package p;
  p.push_back({"_rels/.rels", "<Relationships><Relationship Id=\"a\" Type=\"x/officeDocument\" Target=\"/book/main.xml\"/></Relationships>"});
  p.push_back({"book/main.xml", "<workbook><workbookPr date1904=\"false\"/><sheets><sheet name=\"One\" o:id=\"s\"/>"
                                "<sheet name=\"NoId\"/></sheets></workbook>"});
  // "../sheets/one.xml" is resolved against book/, the folder of the workbook part, giving
  // sheets/one.xml. The sheet's id attribute has the prefix o: instead of the usual r: and is
  // still found.
  p.push_back({"book/_rels/main.xml.rels",
               "<Relationships><Relationship Id=\"s\" Type=\"x/worksheet\" Target=\"../sheets/one.xml\"/></Relationships>"});
  p.push_back({"sheets/one.xml", worksheet("<row><c><v>1</v></c></row>")});
  const auto book = xlsx_read(p, false);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(book->workbook_path, "book/main.xml");
  EXPECT_FALSE(book->date1904);
  ASSERT_EQ(book->sheets.size(), 1u);
  EXPECT_EQ(book->sheets[0].part_path, "sheets/one.xml");
  // A sheet element without a relationship id keeps its entry but points to no sheet, and the read
  // does not fail.
  EXPECT_FALSE(book->entries[1].sheet);
}

TEST(XlsxRead, Failures) {
  struct Case {
    Package package;
    std::string error;
  };
  Package no_workbook = workbook_package({{"A", worksheet("")}});
  // The package relationship still points to the removed part, so the error names the path it
  // gave.
  std::erase_if(no_workbook, [](const PackagePart& p) { return p.name == "xl/workbook.xml"; });
  Package not_utf8 = workbook_package({{"A", "\xff"}});
  const Case cases[] = {
      {no_workbook, "the file has no xl/workbook.xml"},
      {not_utf8, "xl/worksheets/s0.xml is not UTF-8"},
      {workbook_package({{"A", "<worksheet/>"}}), "sheet A has no cell data"},
      {workbook_package({{"Chart1", ""}}), "the workbook has no worksheet QIV can read"},
  };
  // A workbook with only a chart sheet is an error, unlike the one below that lists no sheets at
  // all. The package is passed by value, so the cases stay untouched.
  for (const auto& c : cases) EXPECT_EQ(xlsx_read(c.package, false).error(), c.error);
  // No package relationships: the usual workbook part; no sheets at all is a workbook without sheets.
  Package bare = {{"xl/workbook.xml", "<workbook><sheets/></workbook>"}};
  const auto book = xlsx_read(bare, false);
  ASSERT_TRUE(book) << book.error();
  EXPECT_TRUE(book->sheets.empty());
}

TEST(XlsxRead, NumberFormatsAnd1904FromTheWorkbook) {
  const std::string styles =
      "<styleSheet><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"0.000%\"/></numFmts>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>";
  const auto book = xlsx_read(workbook_package({{"A", worksheet("<row><c s=\"1\"><v>0</v></c><c s=\"2\"><v>0.5</v></c>"
                                                                "<c s=\"9\"><v>1</v></c></row>")}},
                                               {}, styles, "<workbookPr date1904=\"1\"/>"),
                              false);
  ASSERT_TRUE(book) << book.error();
  EXPECT_TRUE(book->date1904);
  const auto& cells = book->sheets[0].cells;
  // s="1" picks the second xf, format 14, a date, so the 1904 shift turns 0 into 1462.
  EXPECT_EQ(show(cells.at({0, 0}).value), "n:1462");
  EXPECT_EQ(cells.at({0, 0}).format.kind, NumberFormatKind::Date);
  EXPECT_EQ(cells.at({0, 1}).format, (NumberFormat{NumberFormatKind::Percent, 3}));
  // s="9" lies beyond the three xfs; the cell is kept and takes the default format.
  EXPECT_EQ(cells.at({0, 2}).format, NumberFormat{});
}

// A1 holds 1+1 with the stale cached value 9; rows 2 to `last` hold 1,000 ones each.
std::string huge_sheet_data(int last) {
  // The wrong cached value shows whether a read evaluated: 9 means it did not, 2 means it did.
  std::string data = "<row r=\"1\"><c r=\"A1\"><f>1+1</f><v>9</v></c></row>";
  for (int r = 2; r <= last; ++r) {
    data += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 1000; ++c) data += "<c><v>1</v></c>";
    data += "</row>";
  }
  return data;
}

TEST(XlsxRead, ACutReadKeepsCachedValuesAndAWholeReadEvaluates) {
  // 101 rows of 1,000 ones plus A1 make 101,001 cells, just over the display limit.
  const Package package = workbook_package({{"Big", worksheet(huge_sheet_data(102))}});
  const auto shown = xlsx_read(package, false);
  ASSERT_TRUE(shown);
  // A sum over cells that were never read would be wrong, so a cut workbook keeps its cached
  // values, even for a formula such as 1+1 that needs no other cell.
  EXPECT_EQ(show(shown->sheets[0].cells.at({0, 0}).value), "n:9");
  const auto whole = xlsx_read(package, true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(show(whole->sheets[0].cells.at({0, 0}).value), "n:2");
  EXPECT_TRUE(whole->sheets[0].raw_xml);
}

// A display read of a huge sheet through the files tool is cut and keeps the
// cached values; an edit reads the sheet whole.
TEST(XlsxRead, FilesToolCutsAHugeSheetForDisplayButEditsItWhole) {
  testing::Project p;
  p.write("big.xlsx", package_write(workbook_package({{"Big", worksheet(huge_sheet_data(151))}})).value());
  const Json hits = p.ok("files.search", Json::object({{"query", "zzz"}}));
  // A1 and rows 2 to 100 make 99,001 cells, and the limit falls after 999 cells of row 101. That
  // partly read row counts as read, leaving 151 - 101 = 50 rows.
  EXPECT_THAT(print_json(hits), HasSubstr("big.xlsx:Big: its last 50 rows not searched"));
  const std::string shown = p.ok("files.read", Json::object({{"path", "big.xlsx"}})).value("text", "");
  EXPECT_THAT(shown, HasSubstr("9"));
  // ALL is column 1,000, so the range covers all 150 rows of ones and sums to 150,000. A cut read
  // would give less.
  p.ok("files.edit", Json::object({{"path", "big.xlsx"}, {"edits", Json::object({{"cell", "B1"}, {"value", "=SUM(A2:ALL151)"}})}}));
  // Read back with keep_raw on, since a display read would stop at 100,000 cells and could not
  // prove that the edit kept the rest.
  const auto book = xlsx_read(package_open(p.read("big.xlsx")).value(), true);
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(show(book->sheets[0].cells.at({0, 1}).value), "n:150000");
  // 150,001 cells from the source plus the new B1.
  EXPECT_EQ(book->sheets[0].cells.size(), 150'002u);
}

// A workbook another program made, read through the files tool.
TEST(XlsxRead, FilesReadShowsAWorkbookOpenpyxlWrote) {
  testing::Project p;
  const auto path = p.root / "made.xlsx";
  const std::string script =
      "import openpyxl, sys\n"
      "wb = openpyxl.Workbook()\n"
      "ws = wb.active\n"
      "ws.title = 'Data'\n"
      "ws.append(['Item', 'Amount'])\n"
      "ws.append(['Tea', 4])\n"
      "ws.append(['Cake', 6.5])\n"
      "ws['B4'] = '=SUM(B2:B3)'\n"
      "ws['C2'] = 0.25\n"
      "ws['C2'].number_format = '0.00%'\n"
      "o = wb.create_sheet(\"It's\")\n"
      "o['A1'] = '=Data!B4*2'\n"
      "wb.save(sys.argv[1])\n";
  const auto script_path = p.write("make.py", script);
  const std::string command = "/usr/bin/python3 " + script_path.string() + " " + path.string();
  // Python and openpyxl must be installed. The ASSERT ends the test here because without the
  // workbook there is nothing to read.
  ASSERT_EQ(std::system(command.c_str()), 0) << "openpyxl (python3-openpyxl) is needed: " << command;
  const Json answer = p.ok("files.read", Json::object({{"path", "made.xlsx"}}));
  const std::string text = answer.value("text", "");
  EXPECT_THAT(text, HasSubstr("Tea"));
  EXPECT_THAT(text, HasSubstr("=SUM(B2:B3)"));
  // openpyxl stores formulas without computed values, so 4 + 6.5 = 10.5 has to come from
  // evaluation here, as does the 21 on the other sheet, which doubles it.
  EXPECT_THAT(text, HasSubstr("10.5"));
  EXPECT_THAT(text, HasSubstr("25.00%"));
  EXPECT_THAT(text, HasSubstr("It's"));
  EXPECT_THAT(text, HasSubstr("21"));
  const Json hits = p.ok("files.search", Json::object({{"query", "Cake"}}));
  // Cake came with the third appended row, hence A3.
  EXPECT_THAT(print_json(hits), HasSubstr("made.xlsx:Data!A3: Cake"));
}

}  // namespace
}  // namespace qiv::files

// LibreOffice reads the workbooks we write as we meant them, recalculating
// every formula on load, and we read the workbooks LibreOffice writes.
// These tests need LibreOffice (scripts/install-deps) and fail without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>

#include "qiv/files/cell_text.hpp"
#include "qiv/files/office/formula_eval.hpp"
#include "qiv/files/office/xlsx_read.hpp"
#include "qiv/files/office/xlsx_write.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::files {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One profile for this process, recalculating OOXML files on load so that
// LibreOffice shows its own values, not the ones we cached.
const std::filesystem::path& xlsx_libreoffice_profile() {
  // Both statics are set up on the first call and shared by all tests of the process; the
  // directory lives until the process ends, so the profile outlasts each conversion. The settings
  // must be on disk before soffice first starts with this profile.
  static qiv::testing::TempDir dir;
  static const bool written = [] {
    dir.write("user/registrymodifications.xcu",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
              "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
              "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" "
              "oor:op=\"fuse\"><value>0</value></prop></item>"
              "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"ODFRecalcMode\" "
              "oor:op=\"fuse\"><value>0</value></prop></item></oor:items>\n");
    return true;
  }();
  (void)written;
  return dir.path();
}

// Converts the files to `format` into `out`; several files in one call.
void xlsx_libreoffice_convert(const std::vector<std::filesystem::path>& files, const std::string& format, const std::filesystem::path& out) {
  // ASSERT macros return from the enclosing function, which is why this one returns void. A
  // failure here ends the helper but not the calling test, which goes on and fails again where it
  // reads the output.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/soffice")) << "LibreOffice is needed (libreoffice-calc-nogui)";
  // A user installation of its own keeps the run apart from a LibreOffice the developer may have
  // open, and from that user's settings.
  std::vector<std::string> args = {"-env:UserInstallation=file://" + xlsx_libreoffice_profile().string(), "--headless", "--convert-to",
                                   format, "--outdir", out.string()};
  for (const auto& f : files) args.push_back(f.string());
  qiv::testing::RunOptions options;
  // The limit covers the whole call, including the first start, which has to fill the new profile.
  options.timeout = 300s;
  // HOME points into the same temporary directory, so that what is written relative to it stays
  // out of the real home.
  options.env["HOME"] = xlsx_libreoffice_profile().string();
  const auto run = qiv::testing::run_program("/usr/bin/soffice", args, options);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
}

TEST(XlsxLibreOffice, ReadsEverySheetAndCellWeWriteWithItsOwnValues) {
  Workbook w;
  Sheet data{std::nullopt, "Data", {}, 0};
  const std::vector<std::vector<std::string>> rows = {{"Item", "Amount"}, {"Tea", "4"}, {"Cake", "6.5"}, {"Jam", "-2"}};
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    data.cells[{r, 0}] = Cell{std::nullopt, cell_value::Text{rows[r][0]}, {}};
    // Row 0 is left out because std::stod throws on the heading "Amount"; that heading is set as
    // text after the loop.
    if (r > 0) data.cells[{r, 1}] = Cell{std::nullopt, cell_value::Number{std::stod(rows[r][1])}, {}};
  }
  data.cells[{0, 1}] = Cell{std::nullopt, cell_value::Text{"Amount"}, {}};
  Sheet summary{std::nullopt, "Q1 & Q2", {}, 0};
  const std::vector<std::string> formulas = {
      "SUM(Data!B2:B4)", "AVERAGE(Data!B2:B4)", "MAX(Data!B2:B4)*2", "CONCAT(Data!A2,\"-\",Data!A3)",
      "IF(Data!B4<0,\"neg\",\"pos\")", "ROUND(Data!B3/3,2)", "LEN(Data!A3)", "UPPER(Data!A4)", "A1+A3"};
  // The cells get a formula and no value, so the values in the file have to come from our own
  // calculation.
  for (std::uint32_t r = 0; r < formulas.size(); ++r) summary.cells[{r, 0}] = Cell{formulas[r], {}, {}};
  Sheet refs{std::nullopt, "Refs", {}, 0};
  // A reference across two sheets, one with a blank and an ampersand in its name: 8.5 * 2 + 4 =
  // 21. The ampersand also has to survive the escaping in the XML.
  refs.cells[{0, 0}] = Cell{"'Q1 & Q2'!A1*2+Data!B2", {}, {}};
  w.sheets = {data, summary, refs};
  qiv::testing::TempDir dir;
  const auto created = xlsx_format_create(w);
  ASSERT_TRUE(created) << created.error().text();
  // Renamed in place, so that every reference to it is rewritten.
  const auto bytes = xlsx_edit(*created, {edit::RenameSheet{"Data", "It's Data"}});
  ASSERT_TRUE(bytes) << bytes.error().text();
  // A wrong cached value shows whether LibreOffice computes or echoes.
  Package package = package_open(*bytes).value();
  std::string second = package_part_text(package, "xl/worksheets/sheet2.xml").value();
  // The search needs our cached sum to be in the part as exactly this text. If the writer printed
  // 8.5 in another way, the replacement below would have nothing to replace.
  ASSERT_NE(second.find("<v>8.5</v>"), std::string::npos);
  // 10 is the length of "<v>8.5</v>". The first match is A1, since the sum is the first formula on
  // the sheet.
  second.replace(second.find("<v>8.5</v>"), 10, "<v>999</v>");
  package_part_put(package, "xl/worksheets/sheet2.xml", second);
  dir.write("ours.xlsx", package_write(package).value());
  // One text file per sheet, with the values shown.
  xlsx_libreoffice_convert({dir / "ours.xlsx"}, "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1", dir / "out");

  // This reads the bytes from before the 999 was put in. An echoed 999 would therefore differ from
  // our 8.5 in A1 and fail the comparison.
  const auto ours = xlsx_format_read(*bytes);
  ASSERT_TRUE(ours) << ours.error().text();
  const Workbook& computed = std::get<Workbook>(*ours);
  ASSERT_EQ(computed.sheets.size(), 3u);
  // The new name has a blank and an apostrophe, so the rewritten reference must be quoted and the
  // apostrophe doubled.
  EXPECT_EQ(computed.sheets[1].cells.at({0, 0}).formula, "SUM('It''s Data'!B2:B4)");
  for (const auto& sheet : computed.sheets) {
    const auto file = dir / "out" / ("ours-" + sheet.name + ".csv");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // Every cell of every row, numbers compared as numbers (LibreOffice
    // shows 15 digits where we show 10 decimals).
    std::vector<std::string> lines;
    std::istringstream in(qiv::testing::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Our own extent sets what is compared. The number of lines must equal the height, so rows
    // that LibreOffice adds or leaves out are noticed.
    const auto [height, width] = sheet_size(sheet);
    ASSERT_EQ(lines.size(), height) << sheet.name;
    for (std::uint32_t r = 0; r < height; ++r) {
      std::vector<std::string> theirs;
      std::istringstream fields(lines[r]);
      // Splitting at each comma is enough here because none of the texts in the workbook contains
      // a comma or a quote.
      for (std::string field; std::getline(fields, field, ',');) theirs.push_back(field);
      // std::getline yields no field after a trailing comma and none for an empty line. Padding to
      // the full width turns those into empty texts, which match cells we do not have.
      theirs.resize(width);
      for (std::uint32_t c = 0; c < width; ++c) {
        const auto it = sheet.cells.find({r, c});
        const std::string mine = it == sheet.cells.end() ? "" : cell_value_to_text(it->second.value, it->second.format);
        const auto a = finite_number_parse(mine), b = finite_number_parse(theirs[c]);
        // Numbers are compared with a tolerance that grows with their size. The average 8.5 / 3
        // differs by about 3e-11 between 10 decimals and 15 digits, well below the 2.8e-9 allowed
        // for it. If either side is no number, the texts must be equal.
        if (a && b) {
          EXPECT_NEAR(*a, *b, 1e-9 * std::max(1.0, std::fabs(*a))) << sheet.name << "!" << cell_name(r, c);
        } else {
          EXPECT_EQ(mine, theirs[c]) << sheet.name << "!" << cell_name(r, c);
        }
      }
    }
  }
}

// Goes the other way: a flat ODF document is turned into a workbook by LibreOffice, so its sheet
// XML has a layout that our writer had no part in.
TEST(XlsxLibreOffice, WeReadWhatLibreOfficeWrites) {
  qiv::testing::TempDir dir;
  // A document of LibreOffice's own, with rich text, a date format and a
  // formula, which it turns into a workbook of its own layout.
  dir.write("theirs.fods",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
            "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
            "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
            "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
            "xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\" "
            "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
            "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
            "<office:automatic-styles><style:style style:name=\"T1\" style:family=\"text\"><style:text-properties "
            "fo:font-weight=\"bold\"/></style:style></office:automatic-styles>"
            "<office:body><office:spreadsheet><table:table table:name=\"Notes\">"
            "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>Hello <text:span "
            "text:style-name=\"T1\">bold</text:span> world</text:p></table:table-cell>"
            "<table:table-cell office:value-type=\"float\" office:value=\"2\"/>"
            "<table:table-cell table:formula=\"of:=[.B1]*21\" office:value-type=\"float\" office:value=\"0\"/>"
            "</table:table-row></table:table>"
            "<table:table table:name=\"Second\"><table:table-row><table:table-cell table:formula=\"of:=[Notes.C1]+1\" "
            "office:value-type=\"float\" office:value=\"0\"/></table:table-row></table:table>"
            "</office:spreadsheet></office:body></office:document>\n");
  xlsx_libreoffice_convert({dir / "theirs.fods"}, "xlsx", dir / "out");
  // The name passed to format_for_path serves to choose the format, while the bytes come from the
  // converted file.
  const auto content = format_for_path("theirs.xlsx")->read(qiv::testing::read_file(dir / "out" / "theirs.xlsx"));
  ASSERT_TRUE(content) << content.error().text();
  const auto& workbook = std::get<Workbook>(*content);
  ASSERT_EQ(workbook.sheets.size(), 2u);
  EXPECT_EQ(workbook.sheets[0].name, "Notes");
  const auto& notes = workbook.sheets[0].cells;
  // The text comes in three runs, "Hello ", "bold" and " world". They must be joined without
  // losing the blanks at their edges.
  EXPECT_EQ(notes.at({0, 0}).value, CellValue{cell_value::Text{"Hello bold world"}});
  // ODF writes the reference as [.B1], and the workbook has it as plain B1. In the same way
  // [Notes.C1] becomes Notes!C1 on the second sheet.
  EXPECT_EQ(notes.at({0, 2}).formula, "B1*21");
  // The source document states 0 for both formulas, so 2 * 21 = 42 here and 42 + 1 = 43 on the
  // second sheet show that they were calculated, in the right order across sheets.
  EXPECT_EQ(notes.at({0, 2}).value, CellValue{cell_value::Number{42}});
  EXPECT_EQ(workbook.sheets[1].cells.at({0, 0}).formula, "Notes!C1+1");
  EXPECT_EQ(workbook.sheets[1].cells.at({0, 0}).value, CellValue{cell_value::Number{43}});
}

// openpyxl makes the chart and LibreOffice saves it again, so the chart part that gets read is one
// LibreOffice wrote, with cached points.
TEST(XlsxLibreOffice, AChartLibreOfficeWritesWithItsCachedPoints) {
  qiv::testing::TempDir dir;
  const auto script = dir.write("make.py",
                                "import openpyxl, sys\n"
                                "from openpyxl.chart import LineChart, Reference\n"
                                "wb = openpyxl.Workbook()\n"
                                "ws = wb.active\n"
                                "ws.title = 'Data'\n"
                                "for i in range(1, 6): ws.append(['m' + str(i), i * 3])\n"
                                "ch = LineChart()\n"
                                "ch.title = 'Trend'\n"
                                "ch.add_data(Reference(ws, min_col=2, min_row=1, max_row=5))\n"
                                "ch.set_categories(Reference(ws, min_col=1, min_row=1, max_row=5))\n"
                                "ws.add_chart(ch, 'D2')\n"
                                "wb.save(sys.argv[1])\n");
  const auto made = qiv::testing::run_program("/usr/bin/python3", {script.string(), (dir / "made.xlsx").string()});
  ASSERT_EQ(made.exit_code, 0) << "openpyxl (python3-openpyxl) is needed: " << made.err;
  xlsx_libreoffice_convert({dir / "made.xlsx"}, "xlsx", dir / "out");
  const std::string bytes = qiv::testing::read_file(dir / "out" / "made.xlsx");
  const auto package = package_open(bytes).value();
  bool cached = false;
  // The caches are looked for in the package itself. Reading the chart would not show whether they
  // exist, because a series takes its values from the cells when its reference can be followed.
  for (const auto& p : package) cached = cached || (p.name.starts_with("xl/charts/") && p.bytes.find("numCache") != std::string::npos);
  EXPECT_TRUE(cached) << "LibreOffice wrote no cached points";
  const auto content = format_for_path("made.xlsx")->read(bytes);
  ASSERT_TRUE(content) << content.error().text();
  const auto& charts = std::get<Workbook>(*content).charts;
  ASSERT_EQ(charts.size(), 1u);
  EXPECT_EQ(charts[0].type, "line");
  EXPECT_EQ(charts[0].title, "Trend");
  ASSERT_EQ(charts[0].series.size(), 1u);
  // Column B holds i * 3 for i from 1 to 5 and column A the matching labels. The categories
  // therefore check that the second reference is followed as well as the first.
  EXPECT_THAT(charts[0].series[0].values, ElementsAre(3, 6, 9, 12, 15));
  EXPECT_THAT(charts[0].series[0].categories, ElementsAre("m1", "m2", "m3", "m4", "m5"));
}

// The cells carry no formatting of their own, so the bold must come from how xlsx_format_create
// writes the first row.
TEST(XlsxLibreOffice, AWrittenHeaderRowIsBoldThere) {
  qiv::testing::TempDir dir;
  Sheet sheet{std::nullopt, "Data", {}, 0};
  sheet.cells[{0, 0}] = Cell{std::nullopt, cell_value::Text{"Heading"}, {}};
  sheet.cells[{1, 0}] = Cell{std::nullopt, cell_value::Text{"plain"}, {}};
  dir.write("header.xlsx", xlsx_format_create(Workbook{{sheet}, {}, {}}).value());
  // HTML is used because bold text shows there as a b element that can be searched for.
  xlsx_libreoffice_convert({dir / "header.xlsx"}, "html", dir / "out");
  const std::string html = qiv::testing::read_file(dir / "out" / "header.html");
  EXPECT_NE(html.find("<b>Heading</b>"), std::string::npos) << html;
  // The second row guards against a writer that makes each row bold.
  EXPECT_EQ(html.find("<b>plain</b>"), std::string::npos) << html;
}

// The document sets 1904-01-01 as its null date, which LibreOffice carries over into the workbook.
// The date must come out in the 1900 count all the same.
TEST(XlsxLibreOffice, A1904WorkbookLibreOfficeWritesReadsIn1900Serials) {
  qiv::testing::TempDir dir;
  dir.write("dates.fods",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
            "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
            "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
            "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
            "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
            "xmlns:number=\"urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0\" office:version=\"1.2\" "
            "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
            "<office:automatic-styles><number:date-style style:name=\"N1\"><number:year number:style=\"long\"/>"
            "<number:text>-</number:text><number:month number:style=\"long\"/><number:text>-</number:text>"
            "<number:day number:style=\"long\"/></number:date-style>"
            "<style:style style:name=\"ce1\" style:family=\"table-cell\" style:data-style-name=\"N1\"/></office:automatic-styles>"
            "<office:body><office:spreadsheet><table:calculation-settings><table:null-date table:date-value=\"1904-01-01\"/>"
            "</table:calculation-settings><table:table table:name=\"Dates\"><table:table-row>"
            "<table:table-cell table:style-name=\"ce1\" office:value-type=\"date\" office:date-value=\"2024-01-05\"/>"
            "<table:table-cell office:value-type=\"float\" office:value=\"7\"/>"
            "</table:table-row></table:table></office:spreadsheet></office:body></office:document>\n");
  xlsx_libreoffice_convert({dir / "dates.fods"}, "xlsx", dir / "out");
  const std::string bytes = qiv::testing::read_file(dir / "out" / "dates.xlsx");
  // xlsx_read is called directly because the date1904 flag is looked at too, and that flag is on
  // the workbook as read, not on the model.
  const auto book = xlsx_read(package_open(bytes).value(), false);
  ASSERT_TRUE(book) << book.error();
  EXPECT_TRUE(book->date1904);
  const auto& cells = book->sheets.at(0).cells;
  // 2024-01-05 is 45296 in the 1900 count. The file counts from 1904 and holds 45296 - 1462 =
  // 43834, so an unshifted read would show here.
  EXPECT_EQ(cells.at({0, 0}).value, CellValue{cell_value::Number{45296}});
  EXPECT_EQ(cells.at({0, 0}).format.kind, NumberFormatKind::Date);
  // The plain 7 has no date format and must not be shifted, although it stands in the same 1904
  // workbook.
  EXPECT_EQ(cells.at({0, 1}).value, CellValue{cell_value::Number{7}});
}

}  // namespace
}  // namespace qiv::files

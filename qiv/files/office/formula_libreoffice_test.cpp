// LibreOffice computes the same formulas: the agreed cases go into a Flat
// ODS document of two sheets, LibreOffice recalculates it on load and
// writes it back, and its raw values must equal ours. The deliberate
// departures are listed apart with our own values, never compared.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <regex>

#include "qiv/files/cell_text.hpp"
#include "qiv/files/office/formula_eval.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::files {
namespace {

using namespace std::chrono_literals;

// The absent formula is what marks this cell as a literal: cell_xml looks at the formula first and
// writes the value only when there is none.
Cell formula_libreoffice_num(double x) { return Cell{std::nullopt, cell_value::Number{x}, {}}; }
Cell formula_libreoffice_txt(std::string t) { return Cell{std::nullopt, cell_value::Text{std::move(t)}, {}}; }

// Text is escaped one character at a time, so the "&" of an entity just written is not escaped
// again. The double quote matters because formulas and sheet names end up inside double-quoted
// attributes: LEFT("abc") becomes LEFT(&quot;abc&quot;). Bytes of non-ASCII characters pass
// through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string libreoffice_xml_unescape(std::string text) {
  // "&amp;" has to come last. Were it replaced first, the escaped text "&amp;lt;" would turn into
  // "&lt;" and then into "<" instead of stopping at "&lt;".
  const std::vector<std::pair<std::string, std::string>> entities = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes after the inserted character, so a fresh "&" cannot combine with the text
    // behind it and be replaced a second time in the same pass.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string cell_xml(const Cell& cell) {
  // The formula is tested before the value, so a formula cell never exports a result of ours. The
  // 0 only fills the required value and must be overwritten by LibreOffice's recalculation, which
  // is why the test profile sets the recalculation mode.
  if (cell.formula) {
    return "<table:table-cell table:formula=\"msoxl:=" + xml_escape(*cell.formula) +
           "\" office:value-type=\"float\" office:value=\"0\"/>";
  }
  if (const auto* n = std::get_if<cell_value::Number>(&cell.value)) {
    return "<table:table-cell office:value-type=\"float\" office:value=\"" + number_to_text(n->value) + "\"/>";
  }
  if (const auto* t = std::get_if<cell_value::Text>(&cell.value)) {
    return "<table:table-cell office:value-type=\"string\"><text:p>" + xml_escape(t->text) + "</text:p></table:table-cell>";
  }
  if (const auto* b = std::get_if<cell_value::Bool>(&cell.value)) {
    return std::string("<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"") +
           (b->value ? "true" : "false") + "\"/>";
  }
  return "<table:table-cell/>";
}

// Builds the whole document as one string. The msoxl prefix declared here is the one cell_xml puts
// before each formula; it selects the Excel formula syntax, so references such as Data!A1 and
// comma separators can be handed over as they are.
std::string flat_ods(const Workbook& w) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:msoxl=\"http://schemas.microsoft.com/office/excel/formula\" office:version=\"1.2\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>\n"
      // Text comparisons fold case, as ours do.
      "<table:calculation-settings table:case-sensitive=\"false\"/>\n";
  for (const auto& sheet : w.sheets) {
    out += "<table:table table:name=\"" + xml_escape(sheet.name) + "\">\n";
    const auto [rows, columns] = sheet_size(sheet);
    for (std::uint32_t r = 0; r < rows; ++r) {
      out += "<table:table-row>";
      for (std::uint32_t c = 0; c < columns; ++c) {
        // A cell's position in the file is its only address, so each gap needs an empty element.
        // Without it H1 would slide left into column B of a row that holds only A1 and H1.
        auto it = sheet.cells.find({r, c});
        out += it == sheet.cells.end() ? "<table:table-cell/>" : cell_xml(it->second);
      }
      out += "</table:table-row>\n";
    }
    out += "</table:table>\n";
  }
  return out + "</office:spreadsheet></office:body></office:document>\n";
}

// LibreOffice's own error codes, as the six errors they stand for.
std::string mapped_error(const std::string& text) {
  static const std::map<std::string, std::string> codes = {
      {"Err:502", "#NUM!"}, {"Err:503", "#NUM!"}, {"Err:504", "#VALUE!"}, {"Err:511", "#VALUE!"},
      {"Err:522", "#REF!"}, {"Err:523", "#NUM!"}, {"Err:532", "#DIV/0!"}};
  auto it = codes.find(text);
  // Text without an entry passes unchanged, so an error LibreOffice already writes as "#DIV/0!"
  // compares directly.
  return it == codes.end() ? text : it->second;
}

std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
  // The leading space and the trailing =" make the match exact: looking for office:value must not
  // stop at office:value-type, nor at the tail of a longer name.
  const std::string key = " " + name + "=\"";
  const auto at = tag.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  return libreoffice_xml_unescape(tag.substr(start, tag.find('"', start) - start));
}

// The values LibreOffice wrote for the first cell of each row of the first
// table, in the form `shown` gives ours.
std::vector<std::string> libreoffice_column_a(const std::string& fods) {
  // Everything after the first table is cut off, so the rows of the Data sheet are not counted as
  // cases.
  const auto table_end = fods.find("</table:table>");
  const std::string first = fods.substr(0, table_end);
  std::vector<std::string> out;
  for (std::size_t row = first.find("<table:table-row"); row != std::string::npos;
       row = first.find("<table:table-row", row + 1)) {
    const auto cell = first.find("<table:table-cell", row);
    const auto tag_end = first.find('>', cell);
    const std::string tag = first.substr(cell, tag_end - cell + 1);
    // LibreOffice marks an error cell as "error" only in the calcext attribute, while the office
    // attribute calls it a string. The calcext type is therefore asked first, and the office type
    // serves when it is absent.
    const std::string type = attribute(tag, "calcext:value-type").value_or(attribute(tag, "office:value-type").value_or(""));
    std::string paragraph;
    // A self-closing tag ends in "/>" and has no content, so its paragraph stays empty.
    if (tag.back() != '/' && tag[tag.size() - 2] != '/') {
      const auto p = first.find("<text:p>", tag_end);
      const auto close = first.find("</table:table-cell>", tag_end);
      // The paragraph must begin before this cell's closing tag; otherwise the text of a later
      // cell would be taken for this one. The 8 is the length of "<text:p>".
      if (p != std::string::npos && p < close) paragraph = libreoffice_xml_unescape(first.substr(p + 8, first.find("</text:p>", p) - p - 8));
    }
    if (type == "float" || type == "percentage" || type == "currency" || type == "date") {
      out.push_back("n:" + attribute(tag, "office:value").value_or("?"));
    } else if (type == "boolean") {
      out.push_back(attribute(tag, "office:boolean-value") == "true" ? "TRUE" : "FALSE");
    } else if (type == "error") {
      out.push_back(mapped_error(paragraph));
    } else if (type == "string") {
      // The attribute wins over the paragraph when both exist, as it holds the string value itself
      // and the paragraph only what is displayed.
      out.push_back("\"" + attribute(tag, "office:string-value").value_or(paragraph) + "\"");
    } else {
      // An unexpected or missing type still yields an entry, so the later rows keep their index
      // and the mismatch shows up in the failure message.
      out.push_back("(" + type + ")");
    }
  }
  return out;
}

// The "n:" and the quotes keep the kinds apart: the number 1 gives n:1 and the text 1 gives "1" in
// quotes, so a result of the right look but the wrong kind fails. Booleans and errors go through
// cell_value_to_text and stay bare, such as TRUE or #NUM!.
std::string ours(const CellValue& v) {
  if (const auto* n = std::get_if<cell_value::Number>(&v)) return "n:" + number_to_text(n->value);
  if (const auto* t = std::get_if<cell_value::Text>(&v)) return "\"" + t->text + "\"";
  return cell_value_to_text(v, {});
}

bool same(const std::string& a, const std::string& b) {
  if (a.starts_with("n:") && b.starts_with("n:")) {
    const double x = std::stod(a.substr(2));
    const double y = std::stod(b.substr(2));
    // The tolerance is relative above 1 and absolute below it: for 1000 a difference of 1e-6
    // passes, for 0.001 one of 1e-9. Anything but two numbers must match exactly.
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
  }
  return a == b;
}

// The data every case reads: H1:H4 hold 1, 2, 3 and the text x; I1:K3 a
// grid of numbers; L1:L3 texts; Data!A1 100 and Data!B1:B2 two numbers.
void put_data(Workbook& w) {
  auto& s = w.sheets[0].cells;
  s[{0, 7}] = formula_libreoffice_num(1);
  s[{1, 7}] = formula_libreoffice_num(2);
  s[{2, 7}] = formula_libreoffice_num(3);
  s[{3, 7}] = formula_libreoffice_txt("x");
  for (std::uint32_t r = 0; r < 3; ++r) {
    // Row and column can be read off the value: I1:K1 hold 11, 12, 13 and I3:K3 hold 31, 32, 33.
    // INDEX(I1:K3,2,3) must thus give 23, and VLOOKUP(20,...) finds no match because 20 is not in
    // the grid.
    for (std::uint32_t c = 0; c < 3; ++c) s[{r, 8 + c}] = formula_libreoffice_num((r + 1) * 10.0 + c + 1);
  }
  s[{0, 11}] = formula_libreoffice_txt("apple");
  s[{1, 11}] = formula_libreoffice_txt("");
  s[{2, 11}] = formula_libreoffice_txt("pear");
  w.sheets[1].cells[{0, 0}] = formula_libreoffice_num(100);
  w.sheets[1].cells[{0, 1}] = formula_libreoffice_num(4);
  w.sheets[1].cells[{1, 1}] = formula_libreoffice_num(6);
}

TEST(FormulaLibreOfficeTest, LibreOfficeComputesTheAgreedCasesAsWeDo) {
  if (!std::filesystem::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is not installed (scripts/install-deps)";
  // No expected values are listed: LibreOffice's results are the expectation. A case on which the
  // two programs differ by design belongs in the other test, with its value.
  const std::vector<std::string> agreed = {
      "2^3^2",
      "-2^2",
      "--3",
      "1+2*3",
      "1-2-3",
      "10%%",
      "50%",
      "\"1\"=1",
      "\"10\"<9",
      "\"abc\"<\"abd\"",
      "\"a\"=\"A\"",
      "1/0+\"abc\"",
      "\"abc\"*2",
      "IF(TRUE,1,1/0)",
      "IF(FALSE,1/0,2)",
      "IFERROR(1/0,\"x\")",
      "IFERROR(3,1/0)",
      "MOD(-3,2)",
      "MOD(3,-2)",
      "MOD(5,0)",
      "INT(-1.5)",
      "ROUND(2.5,0)",
      "ROUND(-2.5,0)",
      "ROUND(1234,-2)",
      "ROUNDUP(-2.1,0)",
      "ROUNDDOWN(-2.9,0)",
      "LEN(\"héllo\")",
      "LEFT(\"abc\")",
      "RIGHT(\"abc\",5)",
      "MID(\"abcdef\",3,2)",
      "TRIM(\"  a   b  \")",
      "SUMIF(H1:H4,\">1\")",
      "SUMIF(H1:H3,\"<>2\")",
      "COUNTIF(H1:H3,\">=2\")",
      "COUNTIF(L1:L3,\"APPLE\")",
      "COUNTIF(H1:H3,2)",
      "SUM(H1:H4)",
      "AVERAGE(H1:H3)",
      "COUNT(H1:H4)",
      "COUNTA(H1:H4)",
      "COUNTBLANK(H1:H6)",
      "INDEX(I1:K3,2,3)",
      "INDEX(I1:K1,2)",
      "VLOOKUP(21,I1:K3,2,FALSE)",
      "VLOOKUP(20,I1:K3,2,FALSE)",
      "MATCH(2,H1:H3,0)",
      "MATCH(2.5,H1:H3)",
      "I1:J2",
      "POWER(10,400)",
      "POWER(2,10)",
      "SQRT(16)",
      "ABS(-2)",
      "MIN(H1:H3)",
      "MAX(H1:H3)",
      "PRODUCT(H1:H3)",
      "Data!A1*2",
      "SUM(Data!B1:B2)+H1",
      "AND(TRUE,1)",
      "OR(FALSE,0)",
      "NOT(0)",
      "UPPER(\"abc\")",
      "LOWER(\"ABC\")",
      "\"a\"&H1",
  };
  Workbook w;
  w.sheets.resize(2);
  w.sheets[0].name = "Sheet1";
  w.sheets[1].name = "Data";
  put_data(w);
  // The cases start below the data, so no range meets their rows.
  constexpr std::uint32_t kFirst = 5;
  for (std::uint32_t i = 0; i < agreed.size(); ++i) w.sheets[0].cells[{kFirst + i, 0}] = Cell{agreed[i], {}, {}};
  // Row 1 of column A must be a cell too for the rows to line up: a label.
  for (std::uint32_t r = 0; r < kFirst; ++r) w.sheets[0].cells[{r, 0}] = formula_libreoffice_txt("data");

  // A profile of its own keeps the run independent of the user's LibreOffice settings and of an
  // instance that is already open. The settings file must be in place before the program starts,
  // since it carries the recalculation mode.
  qiv::testing::TempDir dir;
  dir.write("profile/user/registrymodifications.xcu",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
            "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
            "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"ODFRecalcMode\" "
            "oor:op=\"fuse\"><value>0</value></prop></item></oor:items>\n");
  dir.write("cases.fods", flat_ods(w));
  qiv::testing::RunOptions options;
  options.timeout = 300s;
  auto run = qiv::testing::run_program(
      "/usr/bin/soffice",
      {"-env:UserInstallation=file://" + (dir / "profile").string(), "--headless", "--convert-to", "fods", "--outdir",
       (dir / "out").string(), (dir / "cases.fods").string()},
      options);
  // A failed conversion ends the test here, before the output file is read.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto theirs = libreoffice_column_a(qiv::testing::read_file(dir / "out" / "cases.fods"));
  // The loop below indexes theirs by row, so a missing or extra row has to stop the test first; it
  // would otherwise pair formulas with the results of their neighbours.
  ASSERT_EQ(theirs.size(), kFirst + agreed.size());

  // The same workbook that was exported is now evaluated by our code, so both sides work from
  // identical data and formulas.
  recalculate_workbook(w);
  for (std::uint32_t i = 0; i < agreed.size(); ++i) {
    const std::string mine = ours(w.sheets[0].cells.at({kFirst + i, 0}).value);
    EXPECT_TRUE(same(mine, theirs[kFirst + i])) << agreed[i] << ": ours " << mine << ", LibreOffice " << theirs[kFirst + i];
  }
}

// Where this evaluator departs from LibreOffice on purpose, with our value.
TEST(FormulaLibreOfficeTest, TheDeliberateDepartures) {
  // This test needs no LibreOffice. Some values follow from the data: COUNTIF(H1:H4,">1") gives 3
  // because the text x counts besides 2 and 3; COUNTIF with "a*" gives 0 because the star is no
  // wildcard; SUM(1,"2",TRUE) is 1+2+1. ROUND(2.675,2) gives 2.67 because the nearest double lies
  // just below 2.675.
  const std::vector<std::pair<std::string, std::string>> departures = {
      {"ROUND(2.675,2)", "n:2.67"},
      {"LEN(1/3)", "n:12"},
      {"\"x\"&1.5&TRUE", "\"x1.5TRUE\""},
      {"SUM(1,\"2\",TRUE)", "n:4"},
      {"AND(1,\"true\")", "TRUE"},
      {"(-8)^(1/3)", "#NUM!"},
      {"SQRT(-1)", "#NUM!"},
      {"MID(\"abc\",0,2)", "\"ab\""},
      {"LEFT(\"abc\",-1)", "\"\""},
      {"UPPER(\"straße\")", "\"STRASSE\""},
      {"COUNTIF(H1:H4,\">1\")", "n:3"},
      {"COUNTIF(L1:L3,\"a*\")", "n:0"},
      {"MATCH(5,M1:M4)", "n:3"},
      {"INDEX(I1:K3,0,2)", "n:12"},
      {"\"É\"=\"é\"", "FALSE"},
      {"COUNTBLANK(L1:L4)", "n:2"},  // an empty text counts as blank
      {"A11+A12", "#REF!"},  // A11 and A12 read each other: a cycle
      {"CONCAT(\"a\",1)", "\"a1\""},
  };
  Workbook w;
  w.sheets.resize(2);
  w.sheets[0].name = "Sheet1";
  w.sheets[1].name = "Data";
  put_data(w);
  // M1:M4 hold 7, 3, 4, 9, deliberately unsorted. MATCH(5,M1:M4) gives 3, the position of 4, which
  // is the largest value not above 5.
  for (std::uint32_t r = 0; r < 4; ++r) w.sheets[0].cells[{r, 12}] = formula_libreoffice_num(std::vector{7.0, 3.0, 4.0, 9.0}[r]);
  constexpr std::uint32_t kFirst = 10;
  // Cases start at row index 20, that is A21, leaving A11 and A12 (indexes 10 and 11) to the cycle
  // set up next. Moving kFirst would break the case that names those two cells.
  for (std::uint32_t i = 0; i < departures.size(); ++i) w.sheets[0].cells[{kFirst + 10 + i, 0}] = Cell{departures[i].first, {}, {}};
  w.sheets[0].cells[{kFirst, 0}] = Cell{"A12", {}, {}};
  w.sheets[0].cells[{kFirst + 1, 0}] = Cell{"A11", {}, {}};
  recalculate_workbook(w);
  for (std::uint32_t i = 0; i < departures.size(); ++i) {
    EXPECT_EQ(ours(w.sheets[0].cells.at({kFirst + 10 + i, 0}).value), departures[i].second) << departures[i].first;
  }
}

}  // namespace
}  // namespace qiv::files

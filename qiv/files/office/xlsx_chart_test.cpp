/*
 * Checks how chart XML becomes the chart model, from single fragments up to whole packages. The
 * first tests wrap a plot fragment in a minimal chart part and hand it to chart_parse with
 * hand-made sheets or none, so each test decides what the cells offer and what the caches offer.
 * The later ones write a workbook into a project directory and read it back by its file name, so
 * that the way from worksheet to drawing to chart part is walked too. The last one needs python3
 * with openpyxl.
 */
#include "qiv/files/office/xlsx_chart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/files/library.hpp"
#include "qiv/files/office/office_test_support.hpp"
#include "qiv/files/view.hpp"
#include "qiv/files/test_support.hpp"

namespace qiv::files {
namespace {

using ::testing::ElementsAre;

// An empty title argument leaves the title element out altogether. The default has two text runs,
// so that the joining of runs shows in the result.
std::string chart_part(std::string_view plot, std::string_view title = "<c:title><c:tx><c:rich><a:p><a:r><a:t>Sal</a:t></a:r>"
                                                                         "<a:r><a:t>es</a:t></a:r></a:p></c:rich></c:tx></c:title>") {
  return "<c:chartSpace><c:chart>" + std::string(title) + "<c:plotArea>" + std::string(plot) +
         "</c:plotArea></c:chart></c:chartSpace>";
}

// The reference names a sheet that no test here has, so chart_parse must fall back on the cached
// points. Points are numbered from 0 in the order given and pasted in unescaped, so they must hold
// no markup.
std::string cached(std::string_view tag, const std::vector<std::string>& points) {
  std::string out = "<c:" + std::string(tag) + "><c:numRef><c:f>Nowhere!A1:A9</c:f><c:numCache>";
  for (std::size_t i = 0; i < points.size(); ++i) {
    out += "<c:pt idx=\"" + std::to_string(i) + "\"><c:v>" + points[i] + "</c:v></c:pt>";
  }
  return out + "</c:numCache></c:numRef></c:" + std::string(tag) + ">";
}

TEST(XlsxCharts, KindsAndTitles) {
  struct Case {
    std::string plot;
    std::string type;
  };
  // Bar charts split by direction, and a missing barDir counts as column. Two plots of one kind
  // keep that kind, as the area charts show, but two different kinds together give "unsupported".
  const Case cases[] = {
      {"<c:barChart><c:barDir val=\"bar\"/></c:barChart>", "bar"},
      {"<c:barChart><c:barDir val=\"col\"/></c:barChart>", "column"},
      {"<c:barChart/>", "column"},
      {"<c:lineChart/>", "line"},
      {"<c:areaChart/><c:areaChart/>", "area"},
      {"<c:pieChart/>", "pie"},
      {"<c:doughnutChart/>", "doughnut"},
      {"<c:scatterChart/>", "scatter"},
      {"<c:radarChart/>", "unsupported"},
      {"<c:barChart/><c:lineChart/>", "unsupported"},
      {"<c:bar3DChart/>", "unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(chart_parse(chart_part(c.plot), {}).type, c.type) << c.plot;
  // A blank goes between the runs "Sal" and "es". A title that is absent or holds no text becomes
  // "Chart".
  EXPECT_EQ(chart_parse(chart_part("<c:lineChart/>"), {}).title, "Sal es");
  EXPECT_EQ(chart_parse(chart_part("<c:lineChart/>", ""), {}).title, "Chart");
  EXPECT_EQ(chart_parse(chart_part("<c:lineChart/>", "<c:title/>"), {}).title, "Chart");
}

TEST(XlsxCharts, SeriesFromCellsOrFromCaches) {
  Sheet data{0, "It's", {}, 0};
  for (std::uint32_t r = 0; r < 3; ++r) {
    // Column A holds the words c0 to c2 and column B the numbers 0, 10 and 20, so a reference to A
    // yields no numbers while one to B does.
    data.cells[{r, 0}] = Cell{std::nullopt, cell_value::Text{"c" + std::to_string(r)}, {}};
    data.cells[{r, 1}] = Cell{std::nullopt, cell_value::Number{r * 10.0}, {}};
  }
  data.cells[{0, 2}] = Cell{std::nullopt, cell_value::Number{1}, {}};  // C2 and C3 empty
  const std::vector<Sheet> sheets = {data};
  // In a quoted sheet name a doubled apostrophe stands for one. The second series refers to C1:C3,
  // of which only C1 is present, so its categories have to come from the cache. The third series
  // is an empty element.
  const std::string plot =
      "<c:scatterChart><c:ser><c:tx><c:v>First</c:v></c:tx>"
      "<c:xVal><c:numRef><c:f>'IT''S'!$A$1:$A$3</c:f></c:numRef></c:xVal>"
      "<c:yVal><c:numRef><c:f>'It''s'!$B$1:$B$3</c:f></c:numRef></c:yVal></c:ser>"
      "<c:ser><c:cat><c:strRef><c:f>It's!C1:C3</c:f><c:strCache><c:pt idx=\"2\"><c:v>z</c:v></c:pt><c:pt idx=\"0\"><c:v>x</c:v></c:pt>"
      "<c:pt><c:v>y</c:v></c:pt></c:strCache></c:strRef></c:cat>" +
      cached("val", {"1", "nan", "2.5"}) + "</c:ser><c:ser/></c:scatterChart>";
  const Chart chart = chart_parse(chart_part(plot), sheets);
  ASSERT_EQ(chart.series.size(), 3u);
  EXPECT_EQ(chart.series[0].name, "First");
  EXPECT_THAT(chart.series[0].values, ElementsAre(0, 10, 20));
  EXPECT_TRUE(chart.series[0].x_values.empty());  // the categories column holds words
  // Cached points are ordered by idx, not by their place in the XML: x has 0 and z has 2. The
  // point without idx comes after them.
  EXPECT_THAT(chart.series[1].categories, ElementsAre("x", "z", "y"));
  // The cached "nan" is no finite number and is dropped, which leaves two values of three.
  EXPECT_THAT(chart.series[1].values, ElementsAre(1, 2.5));
  EXPECT_EQ(chart.series[2].name, "Series 3");

  const Chart line = chart_parse(chart_part("<c:lineChart><c:ser>" + cached("xVal", {"1"}) + cached("val", {"4"}) +
                                            "</c:ser></c:lineChart>"),
                                 sheets);
  // A line chart takes no x values, even where the XML caches a good number for them.
  EXPECT_TRUE(line.series[0].x_values.empty());
  Sheet partial = data;
  // A sheet that was cut short yields no range, not even for rows 1 and 2, which are present.
  partial.rows_not_read = 4;
  EXPECT_FALSE(sheet_range_cells("It's!B1:B2", {partial}));
  // A leading "=", as in a formula, is accepted in front of a reference.
  EXPECT_EQ(sheet_range_cells("=It's!B1:B2", sheets)->size(), 2u);
}

TEST(XlsxCharts, LongSeriesAreThinned) {
  // 1000 points are kept as they are, and 1001 is the first length that gets thinned.
  for (const std::size_t n : {std::size_t{1000}, std::size_t{1001}, std::size_t{5000}}) {
    std::vector<std::string> points;
    // Each index that leaves 3 when divided by 7 holds a peak of 1000 + i, the others hold 0 to 6.
    // With 5000 points the highest peak is at index 4994 and is 5994, a single point that thinning
    // by fixed steps could miss.
    for (std::size_t i = 0; i < n; ++i) points.push_back(std::to_string(i % 7 == 3 ? 1000.0 + i : double(i % 7)));
    const Chart chart = chart_parse(chart_part("<c:lineChart><c:ser>" + cached("val", points) + "</c:ser></c:lineChart>"), {});
    const auto& values = chart.series[0].values;
    EXPECT_EQ(chart.sampled, n > 1000) << n;
    if (n == 1000) {
      EXPECT_EQ(values.size(), 1000u);
    } else {
      EXPECT_LE(values.size(), 1000u);
      // The extremes of the whole series are the extremes of their buckets and survive.
      double top = 0;
      for (std::size_t i = 0; i < n; ++i) top = std::max(top, i % 7 == 3 ? 1000.0 + double(i) : double(i % 7));
      EXPECT_EQ(*std::max_element(values.begin(), values.end()), top);
      EXPECT_EQ(*std::min_element(values.begin(), values.end()), 0);
    }
  }
}

TEST(XlsxCharts, ChartsReachTheWorkbookThroughDrawings) {
  // Data reaches its chart through drawing d and chart id c1, and the chart refers back to A1,
  // where the cell without a reference lands by counting. The id "gone" has no relationship and
  // Other has no relationship part at all, so each gives one warning. With no _rels/.rels the
  // reader uses its default workbook path.
  Package p = {{"[Content_Types].xml", "<Types/>"},
               {"xl/workbook.xml", "<workbook><sheets><sheet name=\"Data\" r:id=\"r1\"/><sheet name=\"Other\" r:id=\"r2\"/></sheets></workbook>"},
               {"xl/_rels/workbook.xml.rels",
                "<Relationships><Relationship Id=\"r1\" Type=\"x/worksheet\" Target=\"worksheets/a.xml\"/>"
                "<Relationship Id=\"r2\" Type=\"x/worksheet\" Target=\"worksheets/b.xml\"/></Relationships>"},
               {"xl/worksheets/a.xml", "<worksheet><sheetData><row><c><v>5</v></c></row></sheetData><drawing r:id=\"d\"/></worksheet>"},
               {"xl/worksheets/_rels/a.xml.rels",
                "<Relationships><Relationship Id=\"d\" Type=\"x/drawing\" Target=\"../drawings/d1.xml\"/></Relationships>"},
               {"xl/drawings/d1.xml", "<xdr:wsDr><c:chart r:id=\"c1\"/><c:chart r:id=\"gone\"/></xdr:wsDr>"},
               {"xl/drawings/_rels/d1.xml.rels",
                "<Relationships><Relationship Id=\"c1\" Type=\"x/chart\" Target=\"/xl/charts/chart1.xml\"/></Relationships>"},
               {"xl/charts/chart1.xml",
                chart_part("<c:pieChart><c:ser><c:val><c:numRef><c:f>Data!$A$1</c:f></c:numRef></c:val></c:ser></c:pieChart>")},
               {"xl/worksheets/b.xml", "<worksheet><sheetData/><drawing r:id=\"missing\"/></worksheet>"}};
  testing::Project project;
  project.write("charts.xlsx", package_write(p).value());
  const auto content = format_for_path("charts.xlsx")->read(project.read("charts.xlsx"));
  ASSERT_TRUE(content) << content.error().text();
  const auto& workbook = std::get<Workbook>(*content);
  ASSERT_EQ(workbook.charts.size(), 1u);
  EXPECT_EQ(workbook.charts[0].sheet, "Data");
  EXPECT_EQ(workbook.charts[0].type, "pie");
  EXPECT_THAT(workbook.charts[0].series[0].values, ElementsAre(5));
  EXPECT_THAT(workbook.chart_warnings, ElementsAre("A chart on Data is unavailable", "A chart on Other is unavailable"));

  // The file view the page gets carries the chart and the warnings.
  const auto file = open_file(project.root, "charts.xlsx");
  ASSERT_TRUE(file) << file.error().text();
  const Json view = file_view_build(*file);
  const std::string printed = print_json(view);
  EXPECT_NE(printed.find("\"type\":\"pie\""), std::string::npos) << printed;
  EXPECT_NE(printed.find("A chart on Other is unavailable"), std::string::npos) << printed;
}

TEST(XlsxCharts, AChartOpenpyxlWroteWithoutCaches) {
  testing::Project p;
  const std::string script =
      "import openpyxl, sys\n"
      "from openpyxl.chart import BarChart, Reference\n"
      "wb = openpyxl.Workbook()\n"
      "ws = wb.active\n"
      "ws.title = \"It's\"\n"
      "for i in range(1, 8): ws.append([i * 2])\n"
      "ch = BarChart()\n"
      "ch.type = 'bar'\n"
      "ch.title = 'Doubles'\n"
      "ch.add_data(Reference(ws, min_col=1, min_row=1, max_row=7))\n"
      "ws.add_chart(ch, 'C2')\n"
      "wb.save(sys.argv[1])\n";
  const auto script_path = p.write("make.py", script);
  // 2>&1 puts Python's errors into the returned text, so a missing module shows as a string that
  // is not empty.
  const std::string made = testing::run_command("/usr/bin/python3 " + script_path.string() + " " + (p.root / "c.xlsx").string() + " 2>&1");
  ASSERT_EQ(made, "") << "openpyxl (python3-openpyxl) is needed";
  const auto content = format_for_path("c.xlsx")->read(p.read("c.xlsx"));
  ASSERT_TRUE(content) << content.error().text();
  const auto& workbook = std::get<Workbook>(*content);
  ASSERT_EQ(workbook.charts.size(), 1u);
  EXPECT_EQ(workbook.charts[0].type, "bar");
  EXPECT_EQ(workbook.charts[0].title, "Doubles");
  ASSERT_EQ(workbook.charts[0].series.size(), 1u);
  // With no cached points in the file, these numbers can come only from A1:A7, found through the
  // quoted form of the sheet name.
  EXPECT_THAT(workbook.charts[0].series[0].values, ElementsAre(2, 4, 6, 8, 10, 12, 14));
}

}  // namespace
}  // namespace qiv::files

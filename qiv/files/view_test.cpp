#include "qiv/files/view.hpp"

#include <gtest/gtest.h>

#include "qiv/files/markdown.hpp"
#include "qiv/files/tool.hpp"

namespace qiv::files {
namespace {

OpenedFile opened(FileContent content, std::string path, std::string format) {
  OpenedFile f;
  f.content = std::move(content);
  f.path = std::move(path);
  f.version = "0123456789abcdef";
  f.format = std::move(format);
  f.size = 42;
  return f;
}

Cell number(double x, NumberFormat f = {}) { return Cell{std::nullopt, cell_value::Number{x}, f}; }
Cell text(std::string t) { return Cell{std::nullopt, cell_value::Text{std::move(t)}, {}}; }

std::string view_text(const OpenedFile& f, TextViewOptions o = {}) {
  auto v = file_text_view(f, o);
  return v ? v->text + (v->next ? "\n<next " + *v->next + ">" : "") : "!" + v.error();
}

TEST(FileViewTest, RecordsKeepTheirKeysInOrder) {
  Sheet s;
  s.name = "Data";
  s.cells[{2, 2}] = Cell{"SUM(B2:B9)", cell_value::Number{6}, {}};
  s.cells[{0, 0}] = number(0.25, {NumberFormatKind::Percent, 1});
  s.cells[{0, 1}] = Cell{std::nullopt, cell_value::Bool{true}, {}};
  s.cells[{1, 0}] = Cell{std::nullopt, cell_value::Error{"#N/A"}, {}};
  s.cells[{1, 1}] = number(1234.5, {NumberFormatKind::Thousands, 2});
  s.rows_not_read = 7;
  Workbook w;
  w.sheets.push_back(s);
  EXPECT_EQ(print_json(file_view_build(opened(w, "a/b/report.xlsx", "csv"))),
            R"j({"path":"a/b/report.xlsx","name":"report.xlsx","kind":"sheet","format":"csv","version":"0123456789abcdef",)j"
            R"j("size":42,"sheets":[{"name":"Data","rows":[[{"t":"25.0%","e":"25%","n":1},{"t":"TRUE","b":1}],)j"
            R"j([{"t":"#N/A","x":1},{"t":"1,234.50","e":"1234.5","n":1}],[null,null,{"t":"6","e":"=SUM(B2:B9)","n":1,"f":1}]],)j"
            R"j("cols":3,"more_rows":7,"more_cols":0}],"charts":[],"chart_warnings":[]})j");

  Document d = new_document_layout();
  d.margin_left.reset();
  d.character_spacing = std::numeric_limits<double>::infinity();
  d.blocks = blocks_from_markdown("# T\n| a |");
  d.blocks.push_back(Block{});
  d.blocks.back().kind = block_kind::Other{"picture"};
  EXPECT_EQ(print_json(file_view_build(opened(d, "r.docx", "docx"))),
            R"j({"path":"r.docx","name":"r.docx","kind":"document","format":"docx","version":"0123456789abcdef","size":42,)j"
            R"j("layout":{"line_spacing":1.15,"paragraph_before":0.0,"paragraph_after":8.0,"character_spacing":null,)j"
            R"j("margin_top":1.0,"margin_right":1.0,"margin_bottom":1.0,"margin_left":null,"section_margins":[]},)j"
            R"j("blocks":[{"kind":"heading","level":1,"text":"T","layout":{"line_spacing":0.0,"paragraph_before":0.0,)j"
            R"j("paragraph_after":0.0,"character_spacing":0.0,"line_override":false,"before_override":false,)j"
            R"j("after_override":false,"character_override":false}},{"kind":"table","level":0,"text":"","layout":)j"
            R"j({"line_spacing":0.0,"paragraph_before":0.0,"paragraph_after":0.0,"character_spacing":0.0,)j"
            R"j("line_override":false,"before_override":false,"after_override":false,"character_override":false},)j"
            R"j("rows":[["a"]]},{"kind":"other","level":0,"text":"","layout":{"line_spacing":0.0,"paragraph_before":0.0,)j"
            R"j("paragraph_after":0.0,"character_spacing":0.0,"line_override":false,"before_override":false,)j"
            R"j("after_override":false,"character_override":false},"label":"picture"}]})j");

  EXPECT_EQ(print_json(file_view_build(opened(d, "scan.pdf", "pdf"))),
            R"j({"path":"scan.pdf","name":"scan.pdf","kind":"pdf","format":"pdf","version":"0123456789abcdef","size":42,)j"
            R"j("media_type":"application/pdf"})j");
  EXPECT_EQ(print_json(file_view_build(opened(ImageContent{"image/gif", std::nullopt, std::nullopt}, "x.gif", "image"))),
            R"j({"path":"x.gif","name":"x.gif","kind":"image","format":"image","version":"0123456789abcdef","size":42,)j"
            R"j("media_type":"image/gif","width":null,"height":null})j");
  EXPECT_EQ(file_view_build(opened(TextContent{"# x"}, "n.md", "markdown"))["kind"], "markdown");
  EXPECT_EQ(file_view_build(opened(TextContent{"x"}, "n.txt", "text"))["kind"], "text");
}

TEST(FileViewTest, LargeSheetsAreWindowed) {
  Sheet s;
  s.name = "Big";
  for (std::uint32_t r = 0; r < 6'000; ++r) s.cells[{r, 0}] = number(r);
  for (std::uint32_t c = 0; c < 250; ++c) s.cells[{0, c}] = number(c);
  Workbook w;
  w.sheets.push_back(s);
  const Json sheet = file_view_build(opened(w, "big.csv", "csv"))["sheets"][0];
  EXPECT_EQ(sheet["rows"].size(), 5'000u);
  EXPECT_EQ(sheet["rows"][0].size(), 200u);
  EXPECT_EQ(sheet["cols"], 200);
  EXPECT_EQ(sheet["more_rows"], 1'000);
  EXPECT_EQ(sheet["more_cols"], 50);
}

TEST(TextViewTest, TextsAndPictures) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> from;
    std::string expect;
  };
  const std::string big(7'000, 'x');
  const std::vector<Case> cases = {
      {"", std::nullopt, "n.txt (lines 1-0 of 0)\n"},
      {"a\nb\nc", 10, "n.txt (lines 10-9 of 3)\n"},
      {"a\r\nb\n", 0, "n.txt (lines 1-2 of 2)\na\nb\n"},
      {big + "\n" + big + "\nend\n", std::nullopt, "n.txt (lines 1-1 of 3)\n" + big + "\n[more: read again with from 2]\n<next from 2>"},
      {big + "\n" + big + "\nend\n", 2, "n.txt (lines 2-3 of 3)\n" + big + "\nend\n"},
      {std::string(12'000, 'y') + "\nz", std::nullopt, "n.txt (lines 1-0 of 2)\n[more: read again with from 1]\n<next from 1>"},
  };
  for (const auto& c : cases) {
    TextViewOptions o;
    o.from = c.from;
    EXPECT_EQ(view_text(opened(TextContent{c.text}, "n.txt", "text"), o), c.expect);
  }
  EXPECT_EQ(view_text(opened(ImageContent{"image/png", 640, 480}, "p.png", "image")),
            "p.png: image (image/png, 640x480). The person sees it in the window.\n");
  EXPECT_EQ(view_text(opened(ImageContent{"image/webp", std::nullopt, std::nullopt}, "p.webp", "image")),
            "p.webp: image (image/webp). The person sees it in the window.\n");
}

TEST(TextViewTest, Documents) {
  Document d;
  d.blocks = blocks_from_markdown("## Head\nx\n- item\n| a\\|b | c |\n| d |");
  d.blocks.insert(d.blocks.begin() + 1, 2, Block{});  // blocks 2 and 3 are blank paragraphs
  EXPECT_EQ(view_text(opened(d, "r.docx", "docx")),
            "r.docx: document, 4 blocks\n(the numbers are what files.edit takes)\n\n[1] ## Head\n[4] x\n[5] - item\n"
            "[6] | a\\|b | c |\n    | --- | --- |\n    | d |  |\n");
  TextViewOptions from3;
  from3.from = 3;
  EXPECT_EQ(view_text(opened(d, "r.docx", "docx"), from3),
            "r.docx: document, 4 blocks\n(the numbers are what files.edit takes)\n\n[4] x\n[5] - item\n"
            "[6] | a\\|b | c |\n    | --- | --- |\n    | d |  |\n");
  EXPECT_EQ(view_text(opened(Document{}, "s.pdf", "pdf")), "s.pdf: PDF, 0 blocks\n(its text, read only)\n\n(empty)\n");
  Document long_doc;
  for (int i = 0; i < 3; ++i) long_doc.blocks.push_back(blocks_from_markdown(std::string(5'000, 'a' + i))[0]);
  const std::string long_text = view_text(opened(long_doc, "l.docx", "docx"));
  EXPECT_TRUE(long_text.ends_with(std::string(5'000, 'b') + "\n[blocks 3-3 not shown: read with from 3]\n\n<next from 3>"));
}

TEST(TextViewTest, Workbooks) {
  Sheet data;
  data.name = "Data";
  data.cells[{0, 0}] = text("name");
  data.cells[{0, 1}] = text("a|b\nc");
  data.cells[{2, 3}] = Cell{"SUM(B2:B9)", cell_value::Number{42}, {}};
  data.cells[{3, 0}] = text(std::string(100, 'w'));
  Sheet notes;
  notes.name = "Notes";
  Workbook w;
  w.sheets = {data, notes};
  const std::string header = "q.csv: spreadsheet, 2 sheets: Data (A1:D4), Notes (A1)\n";
  EXPECT_EQ(view_text(opened(w, "q.csv", "csv")),
            header + "\nData!A1:D4\n  | A | B | C | D\n1 | name | a b c\n3 |  |  |  | 42 [=SUM(B2:B9)]\n4 | " +
                std::string(80, 'w') + "…\n\nNotes!(empty)\n");
  TextViewOptions only;
  only.sheet = " data ";
  only.range = "D40:A1";
  EXPECT_EQ(view_text(opened(w, "q.csv", "csv"), only),
            header + "\nData!A1:D40\n  | A | B | C | D\n1 | name | a b c\n3 |  |  |  | 42 [=SUM(B2:B9)]\n4 | " +
                std::string(80, 'w') + "…\n");
  only.sheet = "Summary";
  EXPECT_EQ(view_text(opened(w, "q.csv", "csv"), only), "!no sheet named Summary; the sheets are Data, Notes");
  TextViewOptions bad;
  bad.range = "A1-D4";
  EXPECT_EQ(view_text(opened(w, "q.csv", "csv"), bad), "!`A1-D4` is not a range like A1:D40");

  Sheet cut;
  cut.name = "Cut";
  for (std::uint32_t r = 0; r < 50; ++r) {
    for (std::uint32_t c = 0; c < 6; ++c) cut.cells[{r, c}] = number(r);
  }
  cut.rows_not_read = 1'200;
  Workbook one;
  one.sheets = {cut};
  const std::string whole = view_text(opened(one, "c.csv", "csv"));
  EXPECT_TRUE(whole.starts_with("c.csv: spreadsheet, 1 sheet: Cut (A1:F50, and 1200 more rows not read)\n")) << whole;
  EXPECT_TRUE(whole.ends_with("[rows 51-1250 not read: the sheet is large, so QIV reads its start; a program reads all "
                              "of it]\n"))
      << whole;

  Sheet tall;
  tall.name = "Tall";
  for (std::uint32_t r = 0; r < 3'000; ++r) tall.cells[{r, 0}] = number(r);
  one.sheets = {tall};
  const std::string cut_text = view_text(opened(one, "t.csv", "csv"));
  EXPECT_LE(cut_text.find("[rows "), 12'000u);
  EXPECT_NE(cut_text.find("not shown: read with sheet \"Tall\" and range \"A"), std::string::npos) << cut_text.substr(0, 300);

  Workbook many;
  for (int i = 0; i < 20; ++i) {
    Sheet s;
    s.name = "S" + std::to_string(i);
    for (std::uint32_t r = 0; r < 200; ++r) s.cells[{r, 0}] = number(r);
    many.sheets.push_back(s);
  }
  const std::string shared = view_text(opened(many, "m.csv", "csv"));
  EXPECT_NE(shared.find("more sheets not shown: read with their name as sheet]"), std::string::npos);
  EXPECT_NE(shared.find("\nS0!A1:A200\n"), std::string::npos);
}

TEST(PresenterTest, RenderingsAndSummaries) {
  struct Case {
    std::string action, answer, text;
  };
  const std::vector<Case> cases = {
      {"files.write", R"j({"path":"notes.md","summary":"created notes.md (3 lines)","version":"v"})j",
       "created notes.md (3 lines) (version v)"},
      {"files.list", R"j({"entries":[{"path":"a/","dir":true},{"bytes":3},{"path":"a/b","bytes":1}]})j", "a/\na/b"},
      {"files.list", R"j({"entries":[]})j", "(empty folder)"},
      {"files.search", R"j({"query":"q","hits":[],"more":false})j", "nothing contains \"q\""},
      {"files.search", R"j({"query":"q","hits":["a:1: q",5],"more":true})j",
       "a:1: q\n[more matches: narrow the query or the folder]"},
  };
  for (const auto& c : cases) {
    auto r = files_result_render(c.action, parse_json(c.answer).value());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, c.text);
  }
  EXPECT_FALSE(files_result_render("files.delete", Json::object()).has_value());

  Sheet empty, data;
  empty.name = "Sheet1";
  data.name = "Data";
  data.cells[{19, 3}] = text("x");
  Workbook w;
  w.sheets = {empty, data};
  EXPECT_EQ(content_summary(w), "Sheet1 A1, Data A1:D20");
  Document d;
  d.blocks = blocks_from_markdown("# a\n# b\nc\nd\ne");
  d.blocks[3].text = "  ";
  EXPECT_EQ(content_summary(d), "4 blocks");
  Document one;
  one.blocks = blocks_from_markdown("# a");
  EXPECT_EQ(content_summary(one), "1 block");
  EXPECT_EQ(content_summary(TextContent{""}), "0 lines");
  EXPECT_EQ(content_summary(TextContent{"one"}), "1 line");
  EXPECT_EQ(content_summary(TextContent{"one\n"}), "1 line");
  EXPECT_EQ(content_summary(TextContent{"one\ntwo\n"}), "2 lines");
  EXPECT_EQ(content_summary(ImageContent{"image/png", 1, 1}), "image/png");
}

}  // namespace
}  // namespace qiv::files

// Word documents against two other readers and writers: LibreOffice reads
// the documents we write and edit (converted to Flat ODT, where margins,
// spacing, sizes, list labels and tables can be looked up) and writes
// inputs from HTML and Flat ODT; python-docx reads our output and writes
// inputs, its own template among them. These tests need
// libreoffice-writer-nogui and python3-docx (scripts/install-deps).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <cmath>

#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/docx_test_support.hpp"
#include "qiv/files/office/office_test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::files {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// One LibreOffice user profile serves the whole test process. The static directory is made on the
// first call and stays until the process ends, so later conversions reuse the profile that the
// first one set up, and the profile of the person running the tests is left alone.
const fs::path& profile() {
  static qiv::testing::TempDir dir;
  return dir.path();
}

// The file converted by LibreOffice into `out` with the filter; the path of
// the result, which must exist (LibreOffice exits 0 on files it refuses).
fs::path convert(const fs::path& file, const std::string& filter, const std::string& extension, const fs::path& out,
                 const std::vector<std::string>& extra = {}) {
  // The checks here are EXPECT, not ASSERT, because ASSERT returns without a value and this
  // function has to return a path. After a failure the caller still gets a path, which may name no
  // file.
  EXPECT_TRUE(fs::exists("/usr/bin/soffice")) << "LibreOffice is needed (libreoffice-writer-nogui)";
  std::vector<std::string> args = {"-env:UserInstallation=file://" + profile().string(), "--headless"};
  args.insert(args.end(), extra.begin(), extra.end());
  // The extra options, such as an input filter, have to stand before the input file, so they are
  // added before this tail.
  args.insert(args.end(), {"--convert-to", filter, "--outdir", out.string(), file.string()});
  qiv::testing::RunOptions options;
  options.timeout = 300s;
  options.env["HOME"] = profile().string();
  const auto run = qiv::testing::run_program("/usr/bin/soffice", args, options);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // LibreOffice names its result after the input's stem: "lists.html" converted to docx becomes
  // "lists.docx" in the output directory. The extension passed in must therefore be the one the
  // filter produces.
  const fs::path result = out / (file.stem().string() + "." + extension);
  EXPECT_TRUE(fs::exists(result)) << "LibreOffice wrote no " << result << ": " << run.out << run.err;
  return result;
}

// Runs the script with the arguments as sys.argv[1] onwards and returns its standard output.
// Standard error appears just in the failure message, so warnings there can't spoil JSON that a
// caller parses. Each call overwrites script.py in the directory.
std::string python(const qiv::testing::TempDir& dir, std::string_view script, const std::vector<std::string>& args) {
  const fs::path path = dir.write("script.py", script);
  std::vector<std::string> all = {path.string()};
  all.insert(all.end(), args.begin(), args.end());
  const auto run = qiv::testing::run_program("/usr/bin/python3", all);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

// What python-docx sees: the body's children in order (a list item with
// its level's number format) and the margins of every section.
constexpr std::string_view kDescribe = R"(import docx, json, sys
from docx.oxml.ns import qn
from docx.text.paragraph import Paragraph
d = docx.Document(sys.argv[1])
blocks = []
for child in d.element.body.iterchildren():
    tag = child.tag.split('}')[1]
    if tag == 'p':
        p = Paragraph(child, d)
        ppr = child.pPr
        num = None
        fmt = None
        if ppr is not None and ppr.numPr is not None and ppr.numPr.numId is not None:
            num = ppr.numPr.numId.val
            level = ppr.numPr.ilvl.val if ppr.numPr.ilvl is not None else 0
            try:
                numbering = d.part.numbering_part.element
                abstract = str(numbering.num_having_numId(num).abstractNumId.val)
            except (KeyError, NotImplementedError):
                abstract = None
            for a in (numbering.findall(qn('w:abstractNum')) if abstract is not None else []):
                if a.get(qn('w:abstractNumId')) != abstract:
                    continue
                for lvl in a.findall(qn('w:lvl')):
                    if lvl.get(qn('w:ilvl')) == str(level) and lvl.find(qn('w:numFmt')) is not None:
                        fmt = lvl.find(qn('w:numFmt')).get(qn('w:val'))
        blocks.append({'style': p.style.name, 'num': num, 'format': fmt,
                       'runs': [[r.text, r.bold is True, r.italic is True] for r in p.runs]})
    elif tag == 'tbl':
        rows = [['\n'.join(Paragraph(q, d).text for q in tc.iter(qn('w:p'))) for tc in tr.iterchildren(qn('w:tc'))]
                for tr in child.iterchildren(qn('w:tr'))]
        blocks.append({'table': rows})
    elif tag == 'sdt':
        blocks.append({'sdt': True})
margins = [[(m.inches if m is not None else 1.0) for m in (s.top_margin, s.right_margin, s.bottom_margin, s.left_margin)]
           for s in d.sections]
print(json.dumps({'blocks': blocks, 'sections': margins}))
)";

// Reading agrees with python-docx: heading levels from style names, list
// items from numbering or list styles, bold and italic runs, table cells,
// section margins.
void expect_reading_agrees(const qiv::testing::TempDir& dir, const fs::path& file) {
  SCOPED_TRACE(file.string());
  const Json theirs = parse_json(python(dir, kDescribe, {file.string()})).value();
  const auto read = docx_format_read(qiv::testing::read_file(file));
  ASSERT_TRUE(read) << read.error().text();
  const Document& ours = std::get<Document>(*read);
  const Json& blocks = theirs["blocks"];
  // The loop indexes both lists with the same number, so a difference in length has to end the
  // check here.
  ASSERT_EQ(ours.blocks.size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    const Block& mine = ours.blocks[i];
    SCOPED_TRACE("block " + std::to_string(i + 1));
    if (b.contains("table")) {
      EXPECT_EQ(mine.kind, BlockKind(block_kind::Table{}));
      // Both sides join the paragraphs of a cell with a line feed and drop emphasis, so the rows
      // compare as plain strings.
      EXPECT_EQ(mine.rows, b["table"].get<std::vector<std::vector<std::string>>>());
      continue;
    }
    // For a content control the script reports no more than that it is there, so its text isn't
    // compared.
    if (b.contains("sdt")) {
      EXPECT_EQ(mine.kind, BlockKind(block_kind::Other{"contents"}));
      continue;
    }
    const std::string style = b["style"].get<std::string>();
    // python-docx gives one entry per run in the file, while the reader joins neighbours with the
    // same formatting. The same joining is done here: plain "In " and plain "all" become one run
    // "In all", and a bold run after them starts a new one.
    std::vector<InlineRun> runs;
    for (const auto& r : b["runs"]) {
      InlineRun run{r[0].get<std::string>(), r[1].get<bool>(), r[2].get<bool>()};
      if (!runs.empty() && runs.back().bold == run.bold && runs.back().italic == run.italic) {
        runs.back().text += run.text;
      } else {
        runs.push_back(std::move(run));
      }
    }
    // A numId of 0 switches numbering off for a paragraph, so it doesn't make a list item. The
    // reader applies the same rule.
    const bool listed = !b["num"].is_null() && b["num"].get<int>() != 0;
    if (style.starts_with("Heading ")) {
      // "Heading " is eight characters long, so "Heading 2" leaves "2" for the level.
      EXPECT_EQ(mine.kind, BlockKind(block_kind::Heading{static_cast<std::uint8_t>(std::stoi(style.substr(8)))})) << style;
      // The reader drops the bold markers and trims the text when a whole heading is bold.
      // Comparing plain, trimmed text accepts both forms, but leaves emphasis inside headings
      // unchecked.
      EXPECT_EQ(inline_runs_text(inline_runs_parse(mine.text)), std::string(trim_unicode_whitespace(inline_runs_text(runs))));
      continue;
    }
    // The script takes the number from the paragraph's own properties. A paragraph that gets its
    // numbering through a style has none there, so the style's name has to count as well.
    if (listed || style.starts_with("List Bullet") || style.starts_with("List Number")) {
      EXPECT_TRUE(std::holds_alternative<block_kind::Bullet>(mine.kind) || std::holds_alternative<block_kind::Numbered>(mine.kind))
          << style;
      // The format is null when the paragraph has no number of its own or its definition wasn't
      // found. Then the check above, bullet or numbered, is what remains.
      if (b["format"].is_string()) {
        if (b["format"] == "bullet") {
          EXPECT_TRUE(std::holds_alternative<block_kind::Bullet>(mine.kind));
        } else {
          EXPECT_TRUE(std::holds_alternative<block_kind::Numbered>(mine.kind));
        }
      }
      // A list recognised by its style name is expected at level 0, whatever follows the prefix in
      // the name.
      if (style.starts_with("List Bullet")) {
        EXPECT_EQ(mine.kind, BlockKind(block_kind::Bullet{0}));
      }
      if (style.starts_with("List Number")) {
        EXPECT_EQ(mine.kind, BlockKind(block_kind::Numbered{0}));
      }
    }
    // List items and plain paragraphs get here, headings and tables don't. The joined runs are
    // rendered as marked-up text, so a wrong bold or italic flag shows up as a difference in the
    // string.
    EXPECT_EQ(mine.text, text_from_runs(runs));
  }
  const Json& sections = theirs["sections"];
  // As with the blocks, the lengths must agree before the sections are indexed together.
  ASSERT_EQ(ours.section_margins.size(), sections.size());
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const SectionMargins& m = ours.section_margins[s];
    // The order top, right, bottom, left is the one the script prints, so the index k means the
    // same side in both lists.
    const std::vector<double> mine = {m.top, m.right, m.bottom, m.left};
    // Both sides derive inches from the same whole numbers in the file: 1800 twentieths of a point
    // is 1.25 inches either way. The tolerance has nothing but floating-point rounding to absorb.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(mine[k], sections[s][k].get<double>(), 1e-9) << "section " << s;
  }
}

// Read and written back unchanged: the main part byte for byte (save what
// stood between the body's sectPr and the body's end), every other part as
// it was.
void expect_identity(const fs::path& file) {
  SCOPED_TRACE(file.string());
  const Package input = testing::opened(qiv::testing::read_file(file));
  auto source = docx_read(input);
  ASSERT_TRUE(source) << source.error();
  // The expected text starts as a copy of the main part and loses just the bytes between the end
  // of the body's sectPr and the body's closing tag. Both offsets count bytes of that same text,
  // so they fit the copy as long as nothing was erased before.
  std::string expected_main = source->main_text;
  if (source->body_section) {
    expected_main.erase(source->body_section->end, source->body_end - source->body_section->end);
  }
  // The name and the model are taken out before the source is moved into docx_write. After that
  // move the source must not be read.
  const std::string main_part = source->main_part;
  const Document model = docx_model_build(*source);
  const auto bytes = docx_write(std::move(*source), model, {});
  ASSERT_TRUE(bytes) << bytes.error();
  const Package output = testing::opened(*bytes);
  // Equal counts show that no part was added or dropped. The loop below looks parts up by name, so
  // a change in their order would pass.
  ASSERT_EQ(output.size(), input.size());
  for (const auto& part : input) {
    EXPECT_EQ(testing::part(output, part.name), part.name == main_part ? expected_main : part.bytes) << part.name;
  }
}

// The input documents, made once when the object is built. Their order matters: the test picks the
// sections document as files[3]. The paths point into the temporary directory, so they are good
// for as long as the Corpus lives.
struct Corpus {
  qiv::testing::TempDir dir;
  std::vector<fs::path> files;
  Corpus() {
    files.push_back(dir / "template.docx");
    files.push_back(dir / "written.docx");
    // The first file is python-docx's own template saved untouched. The second has two heading
    // levels, mixed runs, list items that take their numbering from styles, a table and two
    // sections. A new section starts with the margins of the one before, which is why the left
    // margin is set again: 1.25 inches, then 1.
    python(dir, R"(import docx, sys
from docx.shared import Inches
docx.Document().save(sys.argv[1])
d = docx.Document()
d.add_heading('Plan for the year', 1)
p = d.add_paragraph('Plain, ')
p.add_run('bold').bold = True
p.add_run(' and ')
p.add_run('italic').italic = True
d.add_paragraph('apples', style='List Bullet')
d.add_paragraph('pears', style='List Bullet')
d.add_paragraph('first', style='List Number')
d.add_heading('Numbers', 2)
t = d.add_table(rows=2, cols=3)
for r, row in enumerate([['a', 'b', 'c'], ['1', '2', '3']]):
    for c, text in enumerate(row):
        t.cell(r, c).text = text
d.sections[0].left_margin = Inches(1.25)
s = d.add_section()
s.left_margin = Inches(1)
s.top_margin = Inches(0.5)
d.add_paragraph('In the second section.')
d.save(sys.argv[2])
)",
           {files[0].string(), files[1].string()});
    dir.write("lists.html",
              "<html><body><h1>Title one</h1><p>Plain <b>bold</b> and <i>italic</i> words.</p><h2>Second</h2>"
              "<ul><li>apple</li><li>pear</li></ul><ol><li>first</li><li>second</li></ol><table border=\"1\"><tr><td>a</td>"
              "<td>b</td></tr><tr><td>c</td><td><b>d</b></td></tr></table><h3>Third</h3><p>End.</p></body></html>");
    // Without the input filter LibreOffice opens HTML as a Writer/Web document, which has export
    // filters of its own. The named filter loads it as an ordinary text document that can be saved
    // as docx.
    files.push_back(convert(dir / "lists.html", "docx:MS Word 2007 XML", "docx", dir.path(), {"--infilter=HTML (StarWriter)"}));
    // Two page layouts differ just in the left margin, 1 and 1.25 inches. The style P9 names the
    // second master page, so the paragraph that uses it begins a new page there, and the docx
    // export turns that into a second section. The table of contents becomes a content control.
    dir.write("sections.fodt", R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles>
<style:page-layout style:name="pm1"><style:page-layout-properties fo:margin-left="1in" fo:margin-right="1in" fo:margin-top="1in" fo:margin-bottom="1in"/></style:page-layout>
<style:page-layout style:name="pm2"><style:page-layout-properties fo:margin-left="1.25in" fo:margin-right="1in" fo:margin-top="1in" fo:margin-bottom="1in"/></style:page-layout>
<style:style style:name="P9" style:family="paragraph" style:master-page-name="Second"/>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1"/><style:master-page style:name="Second" style:page-layout-name="pm2"/></office:master-styles>
<office:body><office:text>
<text:table-of-content text:name="TOC1"><text:table-of-content-source text:outline-level="3"/><text:index-body><text:p>Budget</text:p></text:index-body></text:table-of-content>
<text:h text:outline-level="1">Budget</text:h>
<text:p>First section text.</text:p>
<text:p text:style-name="P9">Second section text.</text:p>
</office:text></office:body></office:document>
)");
    files.push_back(convert(dir / "sections.fodt", "docx:MS Word 2007 XML", "docx", dir.path()));
  }
};

TEST(DocxPeers, ReadingAgreesWithPythonDocxAndAnUnchangedModelWritesThePackageBack) {
  Corpus corpus;
  for (const auto& file : corpus.files) {
    expect_reading_agrees(corpus.dir, file);
    expect_identity(file);
  }
  // The sections document: its contents control, its heading by outline
  // level and its two sections.
  const Document sections = std::get<Document>(docx_format_read(qiv::testing::read_file(corpus.files[3])).value());
  // The four blocks are the contents control, the heading and one paragraph for each section. The
  // size is asserted because the next line indexes the list.
  ASSERT_EQ(sections.blocks.size(), 4u);
  EXPECT_EQ(sections.blocks[1].kind, BlockKind(block_kind::Heading{1}));
  EXPECT_EQ(sections.section_margins.size(), 2u);
  // The left margins are 1 and 1.25 inches. The model gives a document-wide margin just when the
  // sections agree, so this one is unset.
  EXPECT_FALSE(sections.margin_left);
}

// The Flat ODT text LibreOffice makes of a document, parsed.
struct Converted {
  pugi::xml_document xml;
  // A constructor can't use ASSERT, so a file that doesn't load leaves an empty tree, and the
  // lookups below then find nothing.
  explicit Converted(const fs::path& fodt) { EXPECT_TRUE(xml.load_file(fodt.c_str())) << fodt; }
  // Builds an XPath such as
  // //style:style[@style:name='Heading_20_1']/style:text-properties/@fo:font-size and returns the
  // value, or an empty string when nothing matches. Parent styles aren't followed, so it shows
  // what the named style itself sets. pugixml compares names with their prefixes as plain text, so
  // the prefixes must be spelled as in the file.
  std::string style(const std::string& name, const std::string& properties, const std::string& attribute) const {
    const std::string path = "//style:style[@style:name='" + name + "']/style:" + properties + "/@" + attribute;
    return xml.select_node(path.c_str()).attribute().value();
  }
  // The line heights of the default paragraph style and of the one
  // LibreOffice keeps the document defaults in.
  std::vector<std::string> default_line_heights() const {
    // A place that sets no line height adds nothing. Comparing the result with a single "150%"
    // therefore also checks that the two places don't both set one.
    std::vector<std::string> out;
    for (const char* path : {"//style:default-style[@style:family='paragraph']/style:paragraph-properties/@fo:line-height",
                             "//style:style[@style:name='Standard']/style:paragraph-properties/@fo:line-height"}) {
      if (const auto found = xml.select_node(path)) out.push_back(found.attribute().value());
    }
    return out;
  }
  // The nodes are handles into the parsed tree and must not be used after this object is gone.
  std::vector<pugi::xml_node> all(const std::string& path) const {
    std::vector<pugi::xml_node> out;
    for (const auto& n : xml.select_nodes(path.c_str())) out.push_back(n.node());
    return out;
  }
};

// A length such as "0.25in" or "16pt" in points.
double points(std::string_view length) {
  // The conversion to a number stops at the unit. "0.25in" gives 0.25 and then 18 points, "2.54cm"
  // gives 72, and "16pt" stays 16. An empty string throws, so a missing attribute ends the test
  // with an exception.
  const double value = std::stod(std::string(length));
  if (length.ends_with("in")) return value * 72;
  if (length.ends_with("cm")) return value * 72 / 2.54;
  return value;
}

TEST(DocxPeers, ADocumentMadeFromMarkdownReadsAsWritten) {
  qiv::testing::TempDir dir;
  // The second table row has two cells where the header has three. The checks further down expect
  // it to be filled up with an empty cell.
  const auto made = docx_format_create(TextContent{
      "# Report\n\n- one\n- two\n\n1. first\n2. second\n\n| A | B | C |\n|---|---|---|\n| 1 | 2 |\n| x | y | z |\n\n"
      "Some **bold** and *italic* text."});
  ASSERT_TRUE(made) << made.error().text();
  const fs::path file = dir.write("report.docx", *made);
  const Package package = testing::opened(*made);
  EXPECT_EQ(package.front().name, "[Content_Types].xml");
  // unzip tests the checksums of the archive. The check looks for "[exit" in the captured output
  // as the sign of a failed command.
  EXPECT_EQ(testing::run_command("unzip -tq " + file.string()).find("[exit"), std::string::npos);

  const Converted lo(convert(file, "fodt", "fodt", dir.path()));
  // Flat ODT writes the space in the style name "Heading 1" as _20_. The tolerances leave room for
  // lengths rounded in inches: 4 points written as 0.0556in reads back as 4.0032.
  EXPECT_NEAR(points(lo.style("Heading_20_1", "text-properties", "fo:font-size")), 16, 0.01);
  EXPECT_EQ(lo.style("Heading_20_1", "text-properties", "fo:font-weight"), "bold");
  EXPECT_NEAR(points(lo.style("Heading_20_1", "paragraph-properties", "fo:margin-top")), 18, 0.05);
  EXPECT_NEAR(points(lo.style("Heading_20_1", "paragraph-properties", "fo:margin-bottom")), 4, 0.05);
  const auto heading = lo.all("//office:text/text:h");
  ASSERT_EQ(heading.size(), 1u);
  EXPECT_STREQ(heading[0].attribute("text:style-name").value(), "Heading_20_1");
  const auto lists = lo.all("//office:text/text:list");
  // The bullets and the numbers must arrive as two lists, because the first is looked up as
  // bullets and the second as numbers.
  ASSERT_EQ(lists.size(), 2u);
  const std::string bullets = lists[0].attribute("text:style-name").value();
  const std::string numbers = lists[1].attribute("text:style-name").value();
  EXPECT_STREQ(lo.xml.select_node(("//text:list-style[@style:name='" + bullets + "']/text:list-level-style-bullet[@text:level='1']")
                                      .c_str())
                   .node()
                   .attribute("text:bullet-char")
                   .value(),
               "\u2022");
  const pugi::xml_node number =
      lo.xml.select_node(("//text:list-style[@style:name='" + numbers + "']/text:list-level-style-number[@text:level='1']").c_str())
          .node();
  EXPECT_STREQ(number.attribute("style:num-format").value(), "1");
  EXPECT_STREQ(number.attribute("style:num-suffix").value(), ".");
  EXPECT_EQ(lists[1].select_nodes("text:list-item").size(), 2u);

  const auto columns = lo.all("//office:text/table:table/table:table-column");
  ASSERT_EQ(columns.size(), 3u);
  // The grid is checked in our own XML as well: three columns of 3000 twentieths of a point, 9000
  // together, or 6.25 inches.
  EXPECT_THAT(testing::part(package, "word/document.xml"),
              HasSubstr("<w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/></w:tblGrid>"));
  std::vector<double> widths;
  for (const auto& c : columns) {
    // A relative width is a number followed by an asterisk, where the conversion stops. The scale
    // is LibreOffice's own, so the loop below compares ratios to the first column.
    widths.push_back(std::stod(lo.style(c.attribute("table:style-name").value(), "table-column-properties", "style:rel-column-width")));
  }
  for (double w : widths) EXPECT_NEAR(w / widths[0], 1.0, 0.01);
  const auto rows = lo.all("//office:text/table:table/table:table-row");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& span : rows[0].select_nodes(".//text:span")) {
    EXPECT_EQ(lo.style(span.node().attribute("text:style-name").value(), "text-properties", "fo:font-weight"), "bold");
  }
  // Counting the spans keeps the loop above from passing on an empty set: one bold span for each
  // header cell.
  EXPECT_EQ(rows[0].select_nodes(".//text:span").size(), 3u);
  EXPECT_EQ(rows[1].select_nodes(".//text:span").size(), 0u);
  // The path takes spans that are direct children of body paragraphs, so those in table cells
  // don't count. Plain text stands outside spans, which leaves the bold and the italic word.
  const auto spans = lo.all("//office:text/text:p/text:span");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_STREQ(spans[0].child_value(), "bold");
  EXPECT_EQ(lo.style(spans[0].attribute("text:style-name").value(), "text-properties", "fo:font-weight"), "bold");
  EXPECT_STREQ(spans[1].child_value(), "italic");
  EXPECT_EQ(lo.style(spans[1].attribute("text:style-name").value(), "text-properties", "fo:font-style"), "italic");

  const Json theirs = parse_json(python(dir, kDescribe, {file.string()})).value();
  const Json& blocks = theirs["blocks"];
  // Seven blocks: the heading, four list items, the table and the last paragraph.
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[0]["style"], "Heading 1");
  for (int i : {1, 2, 3, 4}) {
    EXPECT_EQ(blocks[i]["style"], "List Paragraph");
    EXPECT_FALSE(blocks[i]["num"].is_null());
  }
  // Items of one list share a numId, and the two lists have different ones. With a shared number
  // the second list would go on counting from the first.
  EXPECT_EQ(blocks[1]["num"], blocks[2]["num"]);
  EXPECT_NE(blocks[2]["num"], blocks[3]["num"]);
  EXPECT_EQ(blocks[5]["table"], Json::parse(R"([["A","B","C"],["1","2",""],["x","y","z"]])"));
  EXPECT_EQ(blocks[6]["runs"], Json::parse(R"([["Some ",false,false],["bold",true,false],[" and ",false,false],["italic",false,true],[" text.",false,false]])"));
  EXPECT_EQ(theirs["sections"], Json::parse("[[1.0,1.0,1.0,1.0]]"));
  // Finally our own reader has to agree with python-docx about the file we wrote.
  expect_reading_agrees(dir, file);
}

TEST(DocxPeers, EditsShowInLibreOffice) {
  qiv::testing::TempDir dir;
  // A hand-made document without numbering. It has a default paragraph
  // style: without one LibreOffice applies no document defaults.
  const Package bare = testing::docx_package(
      {testing::para(testing::run("Intro")) + testing::para(testing::run("Old words")) + "<w:sectPr><w:pgMar w:top=\"1440\" "
       "w:left=\"1440\" w:header=\"708\"/></w:sectPr>",
       "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"});
  const std::string bare_bytes = package_write(bare).value();
  LayoutChange layout;
  layout.line_spacing = 1.5;
  layout.margin_left = 1.25;
  // Block numbers start at 1, so block 2 is "Old words". The line "between" splits the numbered
  // items, which gives a list of two, a list of one and, after the replaced paragraph, the
  // bullets.
  const auto edited = docx_edit(bare_bytes, {edit::ReplaceBlock{2, "New words"}, edit::InsertAfter{2, "- tea\n- cake"},
                                             edit::InsertAfter{1, "1. one\n2. two\nbetween\n1. again"}, edit::Layout{layout}});
  ASSERT_TRUE(edited) << edited.error().text();
  const Package package = testing::opened(*edited);
  testing::expect_well_formed(package);
  const std::string& main = testing::part(package, "word/document.xml");
  // 1.25 inches times 1440 is 1800. The other attributes must keep their values and their order,
  // so the whole element is compared.
  EXPECT_THAT(main, HasSubstr("<w:pgMar w:top=\"1440\" w:left=\"1800\" w:header=\"708\"/>"));
  // Line spacing is stored in 240ths of a line: 1.5 times 240 is 360.
  EXPECT_THAT(testing::part(package, "word/styles.xml"), HasSubstr("w:line=\"360\" w:lineRule=\"auto\""));
  // The input had no numbering part, so the edit has to add one and declare it among the content
  // types.
  EXPECT_THAT(testing::part(package, "[Content_Types].xml"), HasSubstr("/word/numbering.xml"));

  const Converted lo(convert(dir.write("edited.docx", *edited), "fodt", "fodt", dir.path()));
  EXPECT_EQ(lo.default_line_heights(), std::vector<std::string>{"150%"});
  const auto layouts = lo.all("//style:page-layout/style:page-layout-properties");
  ASSERT_FALSE(layouts.empty());
  // 1.25 inches is 90 points, and each page layout that LibreOffice wrote must have it.
  for (const auto& l : layouts) EXPECT_NEAR(points(l.attribute("fo:margin-left").value()), 90, 0.05);
  const auto lists = lo.all("//office:text/text:list");
  ASSERT_EQ(lists.size(), 3u);
  std::vector<std::string> styles;
  for (const auto& l : lists) styles.push_back(l.attribute("text:style-name").value());
  EXPECT_NE(styles[0], styles[1]);  // two numbered lists, two definitions
  for (int i : {0, 1}) {
    const auto level = lo.xml.select_node(
        ("//text:list-style[@style:name='" + styles[i] + "']/text:list-level-style-number[@text:level='1']").c_str());
    EXPECT_STREQ(level.node().attribute("style:num-format").value(), "1");
    EXPECT_STREQ(level.node().attribute("text:start-value").value(), "");  // starts at 1
  }
  // The first list holds "one" and "two". "again" belongs to the second, since a paragraph stands
  // between them.
  EXPECT_EQ(lists[0].select_nodes("text:list-item").size(), 2u);
  const auto bullet = lo.xml.select_node(
      ("//text:list-style[@style:name='" + styles[2] + "']/text:list-level-style-bullet[@text:level='1']").c_str());
  EXPECT_STREQ(bullet.node().attribute("text:bullet-char").value(), "\u2022");
  bool seen = false;
  for (const auto& p : lo.all("//office:text/text:p")) seen = seen || std::string(p.child_value()) == "New words";
  EXPECT_TRUE(seen);
}

TEST(DocxPeers, ADocumentWithoutStylesShowsItsNewDefaultsAndPlainCellsInLibreOffice) {
  qiv::testing::TempDir dir;
  // No styles part: the edit makes one that holds the document defaults.
  const Package bare = testing::docx_package({testing::para(testing::run("Intro")) + "<w:sectPr/>"});
  LayoutChange layout;
  layout.line_spacing = 1.5;
  // The cells hold asterisks on purpose. Cell text is taken literally, so they must show up as
  // typed and not turn into emphasis.
  const auto edited = docx_edit(package_write(bare).value(),
                                {edit::InsertAfter{1, "| a*b*c | **head** |\n|---|---|\n| 2 * 3 | *x* |"}, edit::Layout{layout}});
  ASSERT_TRUE(edited) << edited.error().text();
  const Package package = testing::opened(*edited);
  testing::expect_well_formed(package);
  EXPECT_THAT(testing::part(package, "[Content_Types].xml"), HasSubstr("/word/styles.xml"));

  const Converted lo(convert(dir.write("defaults.docx", *edited), "fodt", "fodt", dir.path()));
  EXPECT_EQ(lo.default_line_heights(), std::vector<std::string>{"150%"});

  const auto rows = lo.all("//office:text/table:table/table:table-row");
  ASSERT_EQ(rows.size(), 2u);
  // The XPath string value joins the text at any depth of a cell, so text split over several spans
  // still reads as one string.
  const pugi::xpath_query text_of("string(.)");
  std::vector<std::vector<std::string>> shown;
  for (const auto& row : rows) {
    std::vector<std::string>& cells = shown.emplace_back();
    for (const auto& cell : row.select_nodes("table:table-cell")) cells.push_back(text_of.evaluate_string(cell.node()));
  }
  EXPECT_EQ(shown, (std::vector<std::vector<std::string>>{{"a*b*c", "**head**"}, {"2 * 3", "*x*"}}));
  // Spans may appear in the header row because it is bold. An empty font-style means that the
  // span's own style sets no italics.
  for (const auto& span : rows[0].select_nodes(".//text:span")) {
    EXPECT_EQ(lo.style(span.node().attribute("text:style-name").value(), "text-properties", "fo:font-style"), "");
  }
  EXPECT_EQ(rows[1].select_nodes(".//text:span").size(), 0u);  // no emphasis in a plain row
}

}  // namespace
}  // namespace qiv::files

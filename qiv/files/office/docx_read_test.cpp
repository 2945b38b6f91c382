/*
 * These tests pin how DOCX XML is read into blocks, and how marked text is split into runs and
 * rendered again. Small XML fragments go through docx_source, docx_read or docx_paragraph_read,
 * and the resulting kinds, texts, property strings and offsets are compared with exact values.
 * Table-driven cases cover single paragraphs and inline runs, while the reader tests build whole
 * packages or bodies. Two of the reader tests also pass the source on to docx_model_build to check
 * section margins. Expected property strings repeat the input XML byte for byte, so a change to a
 * fragment needs the same change in its expectation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/docx_test_support.hpp"

namespace qiv::files {
namespace {

using namespace testing;
using namespace block_kind;

// Styles every paragraph case can name: headings of several forms, list
// styles, and a chain of seven styles whose last alone has an outline level.
std::string case_styles() {
  // Ids and names differ here, so a case passes only when the style's name decides the kind. The
  // letter case of the names varies too: "TITLE" and "Heading 2" must match as well as "heading
  // 9". X is based on the list style LB but has a name of its own, which shows whether list names
  // are inherited.
  std::string s = paragraph_style("H2", "Heading 2") + paragraph_style("H0", "heading 0") +
                  paragraph_style("H9", "heading 9") + paragraph_style("T", "TITLE") +
                  paragraph_style("LB", "List Bullet 2") + paragraph_style("LN", "list number") +
                  paragraph_style("X", "custom", "<w:basedOn w:val=\"LB\"/>") + paragraph_style("Plain", "body text");
  // S1 is based on S2 and so on up to S7, which ends the chain with outline level 0. Seen from S2
  // the level is six styles away counting S2 itself; from S1 it is seven.
  for (int i = 1; i <= 7; ++i) {
    const std::string inner = i < 7 ? "<w:basedOn w:val=\"S" + std::to_string(i + 1) + "\"/>"
                                    : std::string("<w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr>");
    s += paragraph_style("S" + std::to_string(i), "chain " + std::to_string(i), inner);
  }
  return s;
}

// Abstract 0: decimal at level 0 only; abstract 1: decimal at 0, bullet at 2.
std::string case_numbering() {
  // The w:num ids are one higher than the abstract ids they point to. A lookup that skipped this
  // step would take id 1 for abstract 1 and find a bullet at level 2, where decimal is expected.
  return "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
         "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl>"
         "<w:lvl w:ilvl=\"2\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
         "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>";
}

// Builds a paragraph with direct numbering. The extra properties go before w:numPr inside the same
// w:pPr, and the expected ppr strings depend on that order.
std::string numbered(std::string_view id, std::string_view level, std::string_view inner, std::string_view extra = {}) {
  return "<w:p><w:pPr>" + std::string(extra) + "<w:numPr><w:ilvl w:val=\"" + std::string(level) + "\"/><w:numId w:val=\"" +
         std::string(id) + "\"/></w:numPr></w:pPr>" + std::string(inner) + "</w:p>";
}

// Covers the lookup from a numbering id and level to bullet or number, including its fallbacks: an
// id that isn't found counts as a bullet, while a level without its own format takes the one of
// level 0.
TEST(DocxRecords, NumberingIsBulletForUnknownIdsAndLevelsWithoutAFormat) {
  const DocxSource source = docx_source({"", std::nullopt, case_numbering()});
  const DocxNumbering& n = source.numbering;
  // No w:num has id 9, so there is no abstract to ask and the answer is bullet.
  EXPECT_TRUE(numbering_is_bullet(n, "9", 0));
  EXPECT_FALSE(numbering_is_bullet(n, "1", 2));  // level 2 falls back to level 0's decimal
  // Abstract 1 has its own format at level 2, so the fallback to level 0, which would say decimal,
  // must not apply.
  EXPECT_TRUE(numbering_is_bullet(n, "2", 2));
  EXPECT_FALSE(numbering_is_bullet(n, "2", 0));
  // Id 1 is decimal in the fixture but unknown in an empty record, so it becomes a bullet.
  EXPECT_TRUE(numbering_is_bullet(DocxNumbering{}, "1", 0));
}

// Runs single paragraphs through docx_paragraph_read and checks five results for each: the kind,
// the marked text, the raw paragraph properties, the raw properties of the first run and the typed
// list marker. The cases also fix which evidence wins: a heading style beats numbering, and
// numbering beats a direct outline level.
TEST(DocxParagraph, KindsTextsAndTheKeptProperties) {
  const DocxSource source = docx_source({"", case_styles(), case_numbering()});
  struct Case {
    std::string xml;
    BlockKind kind;
    std::string text;
    // A case that leaves these out still asserts something: the reader must return nullopt for
    // them, not an empty string.
    std::optional<std::string> ppr = std::nullopt, first_rpr = std::nullopt, marker = std::nullopt;
  };
  // Deliberately unfinished XML: each case appends the value and closes the tags. "0", "false",
  // "off" and "none" turn bold off, "1" turns it on, and the raw w:rPr is kept in either case.
  const std::string plain_b = "<w:r><w:rPr><w:b w:val=\"";
  // Bold run with a font size in half-points, so "40" is 20 pt. Sizes 40, 32 and 28 give heading
  // levels 1, 2 and 3, while 27 stays a bold paragraph.
  auto big = [](std::string_view size, std::string_view text) {
    return para("<w:r><w:rPr><w:b/><w:sz w:val=\"" + std::string(size) + "\"/></w:rPr><w:t>" + std::string(text) + "</w:t></w:r>");
  };
  // Some limits show only in the expected values. Heading levels are clamped to 1 through 6, so
  // "heading 0" gives 1 and "heading 9" gives 6. S2 reaches the outline level of S7 but S1 does
  // not, so the search covers six styles. Outline level 0 means heading 1, and level 6 is no
  // heading. Numbering id 0 means no list. A typed marker needs a space after it and at most three
  // digits are shown to work: "12) " is cut off into marker, "1234. " stays text.
  const std::vector<Case> cases = {
      {"<w:p/>", Paragraph{}, ""},
      {"<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr></w:p>", Paragraph{}, "", "<w:pPr><w:jc w:val=\"center\"/></w:pPr>"},
      {para(bold_run("Hello ") + bold_run("world")), Paragraph{}, "**Hello world**", std::nullopt, "<w:rPr><w:b/></w:rPr>"},
      {para(run("2*3")), Paragraph{}, "2\\*3"},
      {para(plain_b + "0\"/></w:rPr><w:t>a</w:t></w:r>"), Paragraph{}, "a", std::nullopt, "<w:rPr><w:b w:val=\"0\"/></w:rPr>"},
      {para(plain_b + "false\"/></w:rPr><w:t>a</w:t></w:r>"), Paragraph{}, "a", std::nullopt, "<w:rPr><w:b w:val=\"false\"/></w:rPr>"},
      {para(plain_b + "off\"/></w:rPr><w:t>a</w:t></w:r>"), Paragraph{}, "a", std::nullopt, "<w:rPr><w:b w:val=\"off\"/></w:rPr>"},
      {para(plain_b + "none\"/></w:rPr><w:t>a</w:t></w:r>"), Paragraph{}, "a", std::nullopt, "<w:rPr><w:b w:val=\"none\"/></w:rPr>"},
      {para(plain_b + "1\"/></w:rPr><w:t>a</w:t></w:r>"), Paragraph{}, "**a**", std::nullopt, "<w:rPr><w:b w:val=\"1\"/></w:rPr>"},
      {para("<w:r><w:rPr><w:i/></w:rPr><w:t>a</w:t></w:r>"), Paragraph{}, "*a*", std::nullopt, "<w:rPr><w:i/></w:rPr>"},
      {"<w:p><w:pPr><w:rPr><w:b/></w:rPr></w:pPr>" + run("a") + "</w:p>", Paragraph{}, "a",
       "<w:pPr><w:rPr><w:b/></w:rPr></w:pPr>"},
      {para("<w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r>"), Paragraph{}, "a\nb"},
      {para("<w:r><w:t>a</w:t><w:br w:type=\"textWrapping\"/><w:t>b</w:t></w:r>"), Paragraph{}, "a\nb"},
      {para("<w:r><w:t>a</w:t><w:br w:type=\"page\"/><w:t>b</w:t></w:r>"), Paragraph{}, "ab"},
      {para("<w:r><w:t>a</w:t><w:br w:type=\"column\"/><w:t>b</w:t></w:r>"), Paragraph{}, "ab"},
      {para("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>"), Paragraph{}, "a\tb"},
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" + run("a") + "</w:p>", Paragraph{}, "a",
       "<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"},
      {styled("H2", run("x")), Heading{2}, "x", "<w:pPr><w:pStyle w:val=\"H2\"/></w:pPr>"},
      {styled("H0", run("x")), Heading{1}, "x", "<w:pPr><w:pStyle w:val=\"H0\"/></w:pPr>"},
      {styled("H9", run("x")), Heading{6}, "x", "<w:pPr><w:pStyle w:val=\"H9\"/></w:pPr>"},
      {styled("T", run("x")), Heading{1}, "x", "<w:pPr><w:pStyle w:val=\"T\"/></w:pPr>"},
      {styled("S1", run("x")), Paragraph{}, "x", "<w:pPr><w:pStyle w:val=\"S1\"/></w:pPr>"},
      {styled("S2", run("x")), Heading{1}, "x", "<w:pPr><w:pStyle w:val=\"S2\"/></w:pPr>"},
      {styled("Plain", run("x")), Paragraph{}, "x", "<w:pPr><w:pStyle w:val=\"Plain\"/></w:pPr>"},
      {styled("H2", bold_run(" Bold ") + bold_run("title")), Heading{2}, "Bold title",
       "<w:pPr><w:pStyle w:val=\"H2\"/></w:pPr>", "<w:rPr><w:b/></w:rPr>"},
      {styled("H2", bold_run("a") + run(" b")), Heading{2}, "**a** b", "<w:pPr><w:pStyle w:val=\"H2\"/></w:pPr>",
       "<w:rPr><w:b/></w:rPr>"},
      {numbered("0", "2", run("x")), Paragraph{}, "x",
       "<w:pPr><w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"0\"/></w:numPr></w:pPr>"},
      {numbered("1", "2", run("x")), Numbered{2}, "x",
       "<w:pPr><w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"},
      {numbered("2", "2", run("x")), Bullet{2}, "x",
       "<w:pPr><w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"2\"/></w:numPr></w:pPr>"},
      {numbered("9", "2", run(" x ")), Bullet{2}, " x ",
       "<w:pPr><w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"9\"/></w:numPr></w:pPr>"},
      {numbered("1", "0", run("x"), "<w:pStyle w:val=\"H2\"/>"), Heading{2}, "x",
       "<w:pPr><w:pStyle w:val=\"H2\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"},
      {numbered("1", "0", run("x"), "<w:outlineLvl w:val=\"1\"/>"), Numbered{0}, "x",
       "<w:pPr><w:outlineLvl w:val=\"1\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"},
      {styled("LB", run("x")), Bullet{0}, "x", "<w:pPr><w:pStyle w:val=\"LB\"/></w:pPr>"},
      {styled("LN", run("x")), Numbered{0}, "x", "<w:pPr><w:pStyle w:val=\"LN\"/></w:pPr>"},
      {styled("X", run("x")), Paragraph{}, "x", "<w:pPr><w:pStyle w:val=\"X\"/></w:pPr>"},
      {"<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr>" + run("x") + "</w:p>", Heading{1}, "x",
       "<w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr>"},
      {"<w:p><w:pPr><w:outlineLvl w:val=\"6\"/></w:pPr>" + run("x") + "</w:p>", Paragraph{}, "x",
       "<w:pPr><w:outlineLvl w:val=\"6\"/></w:pPr>"},
      {para(run("\u2022 word")), Bullet{0}, "word", std::nullopt, std::nullopt, "\u2022 "},
      {para(run("  12) word")), Numbered{0}, "word", std::nullopt, std::nullopt, "  12) "},
      {para(run("1234. word")), Paragraph{}, "1234. word"},
      {para(run("- word")), Paragraph{}, "- word"},
      {para(run("1.word")), Paragraph{}, "1.word"},
      {para(run("\u2022")), Paragraph{}, "\u2022"},
      {para(bold_run("1. x")), Paragraph{}, "**1. x**", std::nullopt, "<w:rPr><w:b/></w:rPr>"},
      {big("40", "Big"), Heading{1}, "Big", std::nullopt, "<w:rPr><w:b/><w:sz w:val=\"40\"/></w:rPr>"},
      {big("32", "Big"), Heading{2}, "Big", std::nullopt, "<w:rPr><w:b/><w:sz w:val=\"32\"/></w:rPr>"},
      {big("28", "Big"), Heading{3}, "Big", std::nullopt, "<w:rPr><w:b/><w:sz w:val=\"28\"/></w:rPr>"},
      {big("27", "Big"), Paragraph{}, "**Big**", std::nullopt, "<w:rPr><w:b/><w:sz w:val=\"27\"/></w:rPr>"},
      {big("40", std::string(147, 'a')), Paragraph{}, "**" + std::string(147, 'a') + "**", std::nullopt,
       "<w:rPr><w:b/><w:sz w:val=\"40\"/></w:rPr>"},
      {para("<w:r><w:drawing><wp:inline/></w:drawing></w:r><w:r><w:t> </w:t></w:r>"), Other{"image"}, " "},
      {para("<w:r><w:drawing><wp:inline/></w:drawing></w:r>" + run("caption")), Paragraph{}, "caption"},
  };
  // The checks do not stop at a failure, so the remaining fields and cases still run; the XML is
  // printed to tell which case failed.
  for (const auto& c : cases) {
    const SourceBlock b = docx_paragraph_read(c.xml, source.styles, source.numbering);
    // Heading text loses its outer spaces and any bold that covers the whole of it: " Bold " and
    // "title" become "Bold title". With bold on one part only, the marks stay, as in "**a** b".
    EXPECT_EQ(b.block.kind, c.kind) << c.xml;
    EXPECT_EQ(b.block.text, c.text) << c.xml;
    EXPECT_EQ(b.ppr, c.ppr) << c.xml;
    EXPECT_EQ(b.first_rpr, c.first_rpr) << c.xml;
    EXPECT_EQ(b.marker, c.marker) << c.xml;
  }
}

// Pins the splitting of marked text into runs, above all where a mark character is plain text:
// inside a word, next to spaces, without a partner or after a backslash.
TEST(DocxInlineRuns, MarksSplitTheTextIntoRuns) {
  struct Case {
    std::string text;
    // Each tuple holds the text, then bold, then italic, in the order the loop below fills them.
    std::vector<std::tuple<std::string, bool, bool>> runs;
  };
  // "**bold _and italic_**" yields two runs, the second with both flags, because the inner mark
  // adds to the outer one. A backslash disappears only before a character that it escapes: "\*"
  // becomes "*", but a backslash followed by "n" keeps both characters. Empty text gives no runs
  // rather than one empty run.
  const std::vector<Case> cases = {
      {"plain", {{"plain", false, false}}},
      {"a **b** c", {{"a ", false, false}, {"b", true, false}, {" c", false, false}}},
      {"**bold _and italic_**", {{"bold ", true, false}, {"and italic", true, true}}},
      {"snake_case_name", {{"snake_case_name", false, false}}},
      {"_x_", {{"x", false, true}}},
      {"* not emphasis*", {{"* not emphasis*", false, false}}},
      {"2 * 3", {{"2 * 3", false, false}}},
      {"***", {{"***", false, false}}},
      {"\\*literal\\*", {{"*literal*", false, false}}},
      {"a\\\\b", {{"a\\b", false, false}}},
      {"\\n", {{"\\n", false, false}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<std::string, bool, bool>> got;
    for (const auto& r : inline_runs_parse(c.text)) got.emplace_back(r.text, r.bold, r.italic);
    EXPECT_EQ(got, c.runs) << c.text;
  }
  // The plain text is what remains once marks are removed, with the spaces between runs kept.
  EXPECT_EQ(inline_runs_text(inline_runs_parse("x **y** _z_")), "x y z");
}

// The reader renders runs as marked text and the writer splits that text
// back into runs: each literal "*", "_" and "\" must come back as itself,
// with the emphasis it had.
TEST(DocxInlineRuns, RenderedRunsSplitBackIntoTheSameRuns) {
  using Runs = std::vector<std::tuple<std::string, bool, bool>>;
  // Neighbouring runs differ in emphasis, since equal ones could not be told apart after
  // rendering. The runs ending in a backslash are the delicate ones: bold "ends\" rendered without
  // escaping would be "**ends\**", where the backslash would swallow the first closing star. The
  // case with bytes C3 A9 puts an underscore between two non-ASCII letters.
  const std::vector<Runs> cases = {
      {{"_x_", false, false}},
      {{"snake_case", false, false}},
      {{"snake_case_name", false, true}},
      {{"C:\\dir\\*", false, false}},
      {{"a\\\\b", false, false}},
      {{"\\_", false, false}},
      {{"\\*", false, false}},
      {{"x_ y_", false, false}},
      {{"_lead ", false, false}, {"and", true, false}},
      {{"tail_", true, false}, {"next", false, false}},
      {{"ends\\", true, false}, {"next", false, false}},
      {{"ends\\", false, false}, {"bold", true, false}},
      {{"\xC3\xA9_\xC3\xA9", false, false}},
      {{"2 * 3 = _6_", false, true}, {" \\\\server\\share", false, false}},
  };
  for (const auto& c : cases) {
    std::vector<InlineRun> runs;
    // Collects the unmarked text of the runs, to be compared with what inline_runs_text returns
    // after the round trip.
    std::string plain;
    for (const auto& [text, bold, italic] : c) {
      runs.push_back({text, bold, italic});
      plain += text;
    }
    const std::string rendered = text_from_runs(runs);
    Runs back;
    for (const auto& r : inline_runs_parse(rendered)) back.emplace_back(r.text, r.bold, r.italic);
    // Comparing whole run lists catches a lost flag, a wrong split and a stray backslash alike;
    // the rendered text is printed because the fault may lie in either direction.
    EXPECT_EQ(back, c) << rendered;
    EXPECT_EQ(inline_runs_text(inline_runs_parse(rendered)), plain) << rendered;
  }
}

// Checks how docx_read locates the main part and its styles, and the error texts for packages it
// refuses.
TEST(DocxReader, FindsTheMainPartFromThePackageRelationships) {
  // Without a relationships part the reader falls back to word/document.xml.
  Package bare;
  package_part_put(bare, "word/document.xml", word_main(para(run("a"))));
  auto read = docx_read(bare);
  // Stops the test on failure, because the lines after it dereference the result.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->main_part, "word/document.xml");
  EXPECT_EQ(docx_read(Package{}).error(), "the file has no word/document.xml");

  Package moved;
  // The target starts with "/./", which must be reduced to the part name "main.xml". The
  // relationship type is recognised by its ending, as the text before "officeDocument" is just
  // "x/".
  package_part_put(moved, "_rels/.rels",
                   "<Relationships><Relationship Id=\"r\" Type=\"x/officeDocument\" Target=\"/./main.xml\"/></Relationships>");
  package_part_put(moved, "main.xml", word_main(styled("Big", run("a"))));
  // The relationships of a part lie in a _rels folder beside it, here at the root. The
  // stylesWithEffects entry comes first and its target was never put into the package, so a loose
  // match on "styles" would pick the wrong part.
  package_part_put(moved, "_rels/main.xml.rels",
                   "<Relationships><Relationship Id=\"s\" Type=\"x/stylesWithEffects\" Target=\"other.xml\"/>"
                   "<Relationship Id=\"t\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>");
  package_part_put(moved, "styles.xml", "<w:styles xmlns:w=\"x\">" + paragraph_style("Big", "Heading 3") + "</w:styles>");
  read = docx_read(moved);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->main_part, "main.xml");
  EXPECT_EQ(read->styles.part, "styles.xml");
  ASSERT_EQ(read->blocks.size(), 1u);
  // Level 3 can come only from the name "Heading 3" in styles.xml, so this proves that the part
  // was really loaded and used.
  EXPECT_EQ(read->blocks[0].block.kind, BlockKind(Heading{3}));

  Package bodiless;
  package_part_put(bodiless, "word/document.xml", "<w:document/>");
  EXPECT_EQ(docx_read(bodiless).error(), "the document has no body");
  Package binary;
  // The bytes FF and FE can't occur in UTF-8, so the text is refused before any XML is looked at
  // for a body.
  package_part_put(binary, "word/document.xml", "\xff\xfe");
  EXPECT_EQ(docx_read(binary).error(), "word/document.xml is not UTF-8");
}

// Covers the values used when there are no styles, then the conversion of units and the handling
// of duplicate or incomplete style and numbering records.
TEST(DocxReader, StylesDefaultsAndNumberingRecords) {
  // With no styles given, the id "Heading1" is just an unknown name, so the paragraph does not
  // become a heading.
  const DocxSource none = docx_source({styled("Heading1", run("a"))});
  EXPECT_EQ(none.styles.prefix, "w:");
  EXPECT_TRUE(none.styles.paragraph.empty());
  EXPECT_EQ(none.styles.defaults.line_spacing, 1.15);
  EXPECT_EQ(none.styles.defaults.paragraph_after, 8);
  EXPECT_EQ(none.blocks[0].block.kind, BlockKind(Paragraph{}));

  // Spacing before, after and between characters is in twentieths of a point, so 160 gives 8 and
  // 10 gives 0.5. Line spacing is in 240ths of a line: 360 gives 1.5, and the "exact" rule does
  // not alter that here.
  const std::string defaults =
      "<w:docDefaults><w:rPrDefault><w:rPr><w:spacing w:val=\"10\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
      "<w:spacing w:after=\"160\" w:line=\"360\" w:lineRule=\"exact\"/></w:pPr></w:pPrDefault></w:docDefaults>";
  // Of these four styles one record remains. The character style and the one without an id are
  // left out, and the second "D" replaces the first. Its name is stored in lower case, as
  // "second".
  const std::string styles = defaults + "<w:style w:type=\"character\" w:styleId=\"C\"><w:name w:val=\"c\"/></w:style>" +
                             paragraph_style("D", "first") + paragraph_style("D", "Second") +
                             "<w:style w:type=\"paragraph\"><w:name w:val=\"no id\"/></w:style>";
  // Duplicates resolve in opposite ways: the first w:numFmt in a level wins, giving "bullet", but
  // the last w:num with the same id wins, giving abstract 4.
  const std::string numbering =
      "<w:abstractNum w:abstractNumId=\"4\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/><w:numFmt w:val=\"decimal\"/>"
      "</w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"3\"/></w:num>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"4\"/></w:num>";
  const DocxSource s = docx_source({"", styles, numbering});
  EXPECT_EQ(s.styles.defaults.paragraph_after, 8);
  EXPECT_EQ(s.styles.defaults.line_spacing, 1.5);
  EXPECT_EQ(s.styles.defaults.character_spacing, 0.5);
  EXPECT_EQ(s.styles.paragraph.size(), 1u);
  EXPECT_EQ(s.styles.paragraph.at("D").name, "second");
  EXPECT_EQ(s.numbering.formats.at({"4", 0}), "bullet");
  EXPECT_EQ(s.numbering.num_to_abstract.at("1"), "4");
  EXPECT_EQ(s.numbering.part, "word/numbering.xml");
  // Reading alone must leave the record unmarked as changed.
  EXPECT_FALSE(s.numbering.changed);
}

// Reads one body that mixes paragraphs, loose markup, a table, a contents block and two sections,
// and checks both the blocks and the offsets into the main text. The model built from it is
// checked for its margins.
TEST(DocxReader, BlocksGapsTablesContentsAndTheBodySection) {
  const std::string bookmark = "<w:bookmarkStart w:id=\"0\" w:name=\"here\"/>";
  // The first row has three cell elements but yields two texts, and the empty last row yields
  // none. Paragraphs in a cell are joined by a line break, and bold cell text comes back without
  // marks.
  const std::string table =
      "<w:tbl><w:tblPr><w:tblW w:w=\"0\"/></w:tblPr><w:tr><w:tc><w:p>" + run("one") + "</w:p><w:p>" + run("two") +
      "</w:p></w:tc><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc><w:tc/></w:tr><w:tr><w:tc>" + para(bold_run("bold")) +
      "</w:tc></w:tr><w:tr/></w:tbl>";
  const std::string contents = "<w:sdt><w:sdtContent>" + para(run("Contents")) + para(run("Intro\t1")) +
                               "</w:sdtContent></w:sdt>";
  const std::string first_section = "<w:sectPr><w:pgMar w:left=\"1440\"/></w:sectPr>";
  const std::string last_section = "<w:sectPr><w:pgMar w:left=\"1800\" w:top=\"720\"/></w:sectPr>";
  // The two sections and the bookmark are not blocks, which leaves five: two paragraphs, the
  // table, the contents and the empty paragraph at the end.
  const std::string body = para(run("a")) + bookmark + para(run("b")) + table + contents + first_section + " " +
                           last_section + "<w:p/>";
  const DocxSource s = docx_source({body});
  ASSERT_EQ(s.blocks.size(), 5u);
  const std::string_view main = s.main_text;
  // Spans are half-open byte offsets into main_text, so the length is end minus start. The view
  // borrows from s and is valid only while s lives unchanged.
  auto text_of = [&](XmlSpan span) { return std::string(main.substr(span.start, span.end - span.start)); };
  // Markup between two blocks is kept as the gap of the block that follows it.
  EXPECT_EQ(text_of(s.blocks[1].gap), bookmark);
  EXPECT_EQ(text_of(s.blocks[1].span), para(run("b")));
  EXPECT_EQ(s.blocks[2].block.kind, BlockKind(Table{}));
  // For a table the ppr field holds the table properties instead of paragraph properties.
  EXPECT_EQ(s.blocks[2].ppr, "<w:tblPr><w:tblW w:w=\"0\"/></w:tblPr>");
  const std::vector<std::vector<std::string>> rows = {{"one\ntwo", ""}, {"bold"}};
  EXPECT_EQ(s.blocks[2].block.rows, rows);
  EXPECT_EQ(s.blocks[3].block.kind, BlockKind(Other{"contents"}));
  EXPECT_EQ(s.blocks[3].block.text, "Contents\nIntro\t1");
  // The source index equals the block's position in the list, counted from 0.
  EXPECT_EQ(s.blocks[4].block.source, 4u);
  // Of the two sections in the body, the last one counts as the body section, and the insertion
  // point is its start, so that inserted content would stand before it.
  ASSERT_TRUE(s.body_section);
  EXPECT_EQ(text_of(*s.body_section), last_section);
  EXPECT_EQ(s.insert_at, s.body_section->start);
  EXPECT_EQ(s.tail_start, s.insert_at);  // the last block stands after the body section

  const Document d = docx_model_build(s);
  ASSERT_EQ(d.section_margins.size(), 2u);
  // Margins are converted at 1440 units per inch, and a side that is not given becomes 1. In the
  // second section, top 720 gives 0.5 and left 1800 gives 1.25.
  EXPECT_EQ(d.section_margins[0], (SectionMargins{1, 1, 1, 1}));
  EXPECT_EQ(d.section_margins[1], (SectionMargins{0.5, 1, 1, 1.25}));
  // A document-wide margin has a value only where the sections agree. Left is 1 against 1.25 and
  // top is 1 against 0.5, so both are empty, while right is 1 in both.
  EXPECT_FALSE(d.margin_left);
  EXPECT_FALSE(d.margin_top);
  EXPECT_EQ(d.margin_right, 1.0);
  EXPECT_EQ(d.blocks.size(), 5u);
}

// Covers a body without blocks or sections, and a section nested in another one's change record.
TEST(DocxReader, EmptyBodiesAndSectionsTheScanCounts) {
  const DocxSource empty = docx_source({""});
  EXPECT_TRUE(empty.blocks.empty());
  // With no last block the tail begins at the body start, and with no section the insertion point
  // is the body end.
  EXPECT_EQ(empty.tail_start, empty.body_start);
  EXPECT_EQ(empty.insert_at, empty.body_end);
  const Document d = docx_model_build(empty);
  // A body without a section still gets one entry with margins of 1 inch, so readers of
  // section_margins find an element.
  ASSERT_EQ(d.section_margins.size(), 1u);
  EXPECT_EQ(d.margin_top, 1.0);
  EXPECT_EQ(d.margin_left, 1.0);

  // A tracked change of the section holds the old sectPr inside the new one:
  // one section, read from the outer element.
  const std::string tracked =
      "<w:sectPr><w:pgMar w:top=\"720\"/><w:sectPrChange w:id=\"1\"><w:sectPr><w:pgMar w:top=\"2880\"/></w:sectPr>"
      "</w:sectPrChange></w:sectPr>";
  const DocxSource s = docx_source({para(run("a")) + tracked});
  EXPECT_EQ(docx_sections(s.main_text).size(), 1u);
  const Document m = docx_model_build(s);
  ASSERT_EQ(m.section_margins.size(), 1u);
  // 720 from the outer element gives 0.5 inch; reading the old nested value 2880 would give 2.
  EXPECT_EQ(m.margin_top, 0.5);
}

// Checks the order in which spacing is resolved: document defaults first, then the style chain,
// then the paragraph's runs. It also checks the override flags, which tell a value set by a style
// or run from one that comes from the defaults.
TEST(DocxReader, BlockLayoutFollowsTheStyleChainThenTheParagraph) {
  std::string styles =
      "<w:docDefaults><w:pPrDefault><w:pPr><w:spacing w:after=\"200\"/></w:pPr></w:pPrDefault></w:docDefaults>" +
      paragraph_style("Zero", "zero", "<w:pPr><w:spacing w:after=\"0\"/></w:pPr>") +
      paragraph_style("Child", "child", "<w:basedOn w:val=\"Zero\"/>");
  // C1 (named) based on C2 ... C9; only C9 sets a line spacing, which the
  // eight-style chain does not reach; C8 sets the space before.
  for (int i = 1; i <= 9; ++i) {
    // C9 has no base, which ends the chain. Its line spacing of 480 would give 2.0 if the search
    // went one style further.
    std::string inner = i < 9 ? "<w:basedOn w:val=\"C" + std::to_string(i + 1) + "\"/>" : std::string();
    if (i == 8) inner += "<w:pPr><w:spacing w:before=\"120\"/></w:pPr>";
    if (i == 9) inner += "<w:pPr><w:spacing w:line=\"480\"/></w:pPr>";
    styles += paragraph_style("C" + std::to_string(i), "c", inner);
  }
  const std::string body = styled("Child", run("a")) + para(run("b")) + styled("C1", run("c")) + styled("Missing", run("d")) +
                           para("<w:r><w:rPr><w:spacing w:val=\"-10\"/></w:rPr><w:t>e</w:t></w:r>");
  const DocxSource s = docx_source({body, styles});
  ASSERT_EQ(s.blocks.size(), 5u);
  const Block& child = s.blocks[0].block;
  // The 0 comes from Zero through Child. It must count as a set value, not as missing, or the
  // default of 10 would show.
  EXPECT_EQ(child.paragraph_after, 0);
  EXPECT_TRUE(child.after_override);
  const Block& plain = s.blocks[1].block;
  // 200 twentieths give 10 points, but they come from the document defaults, so no override flag
  // is set.
  EXPECT_EQ(plain.paragraph_after, 10);
  EXPECT_FALSE(plain.after_override || plain.before_override || plain.line_override || plain.character_override);
  const Block& chain = s.blocks[2].block;
  // C8 is the eighth style counted from C1 and still within reach: 120 twentieths give 6 points.
  EXPECT_EQ(chain.paragraph_before, 6);
  EXPECT_TRUE(chain.before_override);
  // The fallback of 1.15 applies because neither the eight styles reached nor the defaults set a
  // line spacing.
  EXPECT_EQ(chain.line_spacing, 1.15);
  EXPECT_FALSE(chain.line_override);
  const Block& missing = s.blocks[3].block;
  // A style id that is not defined acts like no style: the default stays and no flag is set.
  EXPECT_EQ(missing.paragraph_after, 10);
  EXPECT_FALSE(missing.after_override);
  const Block& spaced = s.blocks[4].block;
  // Character spacing may be negative: -10 twentieths give -0.5 points, taken from the run itself.
  EXPECT_EQ(spaced.character_spacing, -0.5);
  EXPECT_TRUE(spaced.character_override);
}

}  // namespace
}  // namespace qiv::files

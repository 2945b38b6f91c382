/*
 * Checks how a DOCX package is written back, by comparing the XML text of its parts with expected
 * strings. The first tests call the rounding, XML edit and numbering helpers directly. Most of the
 * others follow one path: build a source from small XML fragments, build the model from it, change
 * the model or a layout request, write, and look into the resulting parts. The write takes the
 * source by move, so the model, and any source text a test needs later, must be taken before it.
 * Some tests also read the output again, to show that a second model agrees with the first. The
 * last tests go through the create and edit entry points, where refusals are compared as exact
 * errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qiv/files/markdown.hpp"
#include "qiv/files/office/docx.hpp"
#include "qiv/files/office/docx_test_support.hpp"
#include "qiv/files/office/office_test_support.hpp"

namespace qiv::files {
namespace {

using namespace testing;
using namespace block_kind;
using ::testing::HasSubstr;
using ::testing::Not;

// Counts overlapping matches too, since the search resumes one character after the last hit and
// not after its end. The XML tags counted here can't overlap themselves, so for them it is the
// plain number of occurrences.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The package docx_write gives for the model, every part well formed.
Package written(DocxSource source, const Document& model, const LayoutRequest& request = {}) {
  // ASSERT macros need a function returning void, so a failed write is recorded with EXPECT and
  // the helper goes on with an empty package. The first failure in the log is then the one to
  // read; those after it may only follow from the missing parts.
  auto bytes = docx_write(std::move(source), model, request);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  Package p = bytes ? opened(*bytes) : Package{};
  expect_well_formed(p);
  return p;
}

// Returns a copy, so a caller can pass a temporary, as in main_of(written(...)), and keep the text
// after the package is gone.
std::string main_of(const Package& p) { return part(p, "word/document.xml"); }

TEST(DocxRounding, HalvesAwayFromZeroAndSaturates) {
  // 2.5 tells this rounding from half-to-even, which would give 2, and -0.5 tells it from rounding
  // halves up, which would give 0. NaN and values beyond the 64-bit range have no defined
  // conversion to an integer in C++, so they need results of their own: 0 and the nearest limit.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {0.5, 1}, {-0.5, -1}, {2.5, 3}, {1.4999, 1}, {1800.0, 1800}, {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()}, {-1e300, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [in, out] : cases) EXPECT_EQ(round_half_away(in), out) << in;
}

TEST(DocxXmlEdits, PrefixAttributesAndChildren) {
  // The prefix comes back with its colon, ready to be put before a tag name. An element without a
  // prefix gives an empty string, while an element that isn't there gives the usual "w:"; the two
  // cases must stay apart.
  EXPECT_EQ(xml_element_prefix("<a:document><a:body/></a:document>", "body"), "a:");
  EXPECT_EQ(xml_element_prefix("<document/>", "document"), "");
  EXPECT_EQ(xml_element_prefix("<x/>", "body"), "w:");
  // An attribute already present is changed in place, keeping its single quotes and the space
  // before the slash. One that is added gets double quotes, and its value is escaped.
  EXPECT_EQ(xml_set_attribute("<w:spacing w:after='0' />", "w:after", "160"), "<w:spacing w:after='160' />");
  EXPECT_EQ(xml_set_attribute("<w:pgMar/>", "w:top", "a&b"), "<w:pgMar w:top=\"a&amp;b\"/>");
  // The match is on the local name alone: x:left is changed although "w:" was passed. The passed
  // prefix matters only when the attribute has to be added, as q:left is in the next check.
  EXPECT_EQ(xml_set_attribute_local("<w:pgMar x:left=\"1\"><y/></w:pgMar>", "w:", "left", "2"), "<w:pgMar x:left=\"2\"><y/></w:pgMar>");
  EXPECT_EQ(xml_set_attribute_local("<w:pgMar w:top=\"1\"/>", "q:", "left", "2"), "<w:pgMar w:top=\"1\" q:left=\"2\"/>");
  // A self-closing element has to be opened before it can take a child, and the white space after
  // it must survive. With children already there, the new one goes last.
  EXPECT_EQ(xml_append_child("<w:pPr/> \n", "<w:b/>"), "<w:pPr><w:b/></w:pPr> \n");
  EXPECT_EQ(xml_append_child("<w:pPr><w:a/></w:pPr>", "<w:b/>"), "<w:pPr><w:a/><w:b/></w:pPr>");
}

TEST(DocxNumberingLevels, NumberedAndBulletLevels) {
  // The indent grows by 720 for each level, so level 0 has 720 and level 8 has 9 * 720 = 6480. The
  // formats checked fit a cycle of three: 4 % 3 = 1 gives letters and 8 % 3 = 2 gives roman
  // numerals. The label text counts from one, so level 4 shows "%5.".
  const std::string numbered = numbering_levels_xml(true, "w:");
  EXPECT_EQ(count_of(numbered, "<w:lvl "), 9u);
  EXPECT_THAT(numbered, HasSubstr("<w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText "
                                  "w:val=\"%1.\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/>"
                                  "</w:pPr></w:lvl>"));
  EXPECT_THAT(numbered, HasSubstr("w:ilvl=\"4\"><w:start w:val=\"1\"/><w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%5.\"/>"));
  EXPECT_THAT(numbered, HasSubstr("w:ilvl=\"8\"><w:start w:val=\"1\"/><w:numFmt w:val=\"lowerRoman\"/><w:lvlText w:val=\"%9.\"/>"));
  EXPECT_THAT(numbered, HasSubstr("w:left=\"6480\""));
  const std::string bullets = numbering_levels_xml(false, "w:");
  EXPECT_EQ(count_of(bullets, "w:val=\"bullet\""), 9u);
  EXPECT_THAT(bullets, HasSubstr("w:ilvl=\"3\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"\u2022\"/>"));
  EXPECT_THAT(bullets, HasSubstr("w:ilvl=\"1\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"\u25E6\"/>"));
  // The last two arguments bound the levels, the end not included, so 3 to 3 yields no level at
  // all.
  EXPECT_EQ(numbering_levels_xml(true, "w:", 3, 3), "");

  auto any = [](const std::string&) { return true; };
  // Ids are compared as numbers: as text, "12" would come before "3". An id that isn't a number is
  // passed over while a numeric one exists, and is returned only when there is neither a numeric
  // id nor a fourth argument to give instead.
  EXPECT_EQ(lowest_num_id({{"7", ""}, {"3", ""}, {"12", ""}}, any), "3");
  EXPECT_EQ(lowest_num_id({{"x", ""}, {"5", ""}}, any), "5");
  EXPECT_EQ(lowest_num_id({{"x", ""}}, any), "x");
  EXPECT_EQ(lowest_num_id({{"x", ""}}, any, "9"), "9");
  // The predicate decides which ids may be chosen, so the lower "3" is rejected and "4" wins.
  EXPECT_EQ(lowest_num_id({{"3", ""}, {"4", ""}}, [](const std::string& id) { return id != "3"; }), "4");
}

TEST(DocxNumberingWrite, NewIdsCountEveryDefinition) {
  // An abstract definition without a format that no instance uses still
  // holds its id.
  DocxSource s = docx_source({"", std::nullopt,
                              "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl>"
                              "</w:abstractNum><w:abstractNum w:abstractNumId=\"12\"/><w:abstractNum w:abstractNumId=\"x\"/>"
                              "<w:num w:numId=\"3\"><w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"7\">"
                              "<w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"x\"><w:abstractNumId w:val=\"0\"/></w:num>"});
  // The new instance id is one above the highest numeric one: 7 + 1 = 8, with "x" ignored.
  // Abstract ids are counted apart: 12 + 1 = 13, although nothing refers to 12. Reusing an id
  // would tie the new list to a foreign definition.
  EXPECT_EQ(docx_numbering_write(s.numbering, true), "8");
  const std::string& text = *s.numbering.text;
  EXPECT_THAT(text, HasSubstr("<w:abstractNum w:abstractNumId=\"13\"><w:multiLevelType w:val=\"hybridMultilevel\"/>"));
  EXPECT_THAT(text, HasSubstr("<w:num w:numId=\"8\"><w:abstractNumId w:val=\"13\"/></w:num></w:numbering>"));
  // The numbering schema wants the abstract definitions before the instances, so the new one can't
  // simply be appended at the end of the part.
  EXPECT_LT(text.find("w:abstractNumId=\"13\""), text.find("<w:num w:numId=\"3\""));
  // The maps have to follow the text, so that a lookup made later, such as numbering_is_bullet,
  // knows the new list without parsing the part again.
  EXPECT_TRUE(s.numbering.changed);
  EXPECT_EQ(s.numbering.num_to_abstract.at("8"), "13");
  EXPECT_EQ(s.numbering.formats.at({"13", 0}), "decimal");
  EXPECT_FALSE(numbering_is_bullet(s.numbering, "8", 0));

  // A self-closing root has no end tag to insert before, so no definition can be made and the
  // caller gets no id. The writer then has to do without a list, as the test of lists without room
  // shows.
  DocxNumbering closed{std::nullopt, std::string("<numbering/>"), {}, {}, false, std::nullopt, std::nullopt};
  EXPECT_EQ(docx_numbering_write(closed, false), std::nullopt);
}

TEST(DocxNumberingWrite, ANewBulletListInADocumentWithoutNumberingCreatesThePart) {
  // The style's id is "LP" and only its name is "List Paragraph". The paragraph expected below
  // refers to "LP", so the style is found by name and written by id.
  DocxSource s = docx_source({para(run("a")), paragraph_style("LP", "List Paragraph")});
  Document model = docx_model_build(s);
  // A block made from Markdown comes from no paragraph of the source, so it is written from
  // scratch and needs a list definition. With no numbering part, abstract ids start at 0 and
  // instance ids at 1.
  model.blocks.push_back(blocks_from_markdown("- new").front());
  const Package p = written(std::move(s), model);
  const std::string& numbering = part(p, "word/numbering.xml");
  EXPECT_EQ(count_of(numbering, "<w:abstractNum "), 1u);
  EXPECT_THAT(numbering, HasSubstr("<w:abstractNum w:abstractNumId=\"0\">"));
  EXPECT_THAT(numbering, HasSubstr("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"));
  EXPECT_THAT(numbering, HasSubstr("w:val=\"bullet\""));
  EXPECT_THAT(part(p, "word/_rels/document.xml.rels"),
              HasSubstr("<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                        "relationships/numbering\" Target=\"numbering.xml\"/>"));
  EXPECT_THAT(part(p, "[Content_Types].xml"),
              HasSubstr("<Override PartName=\"/word/numbering.xml\" "
                        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"));
  EXPECT_THAT(main_of(p), HasSubstr("<w:p><w:pPr><w:pStyle w:val=\"LP\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId "
                                    "w:val=\"1\"/></w:numPr></w:pPr><w:r><w:t xml:space=\"preserve\">new</w:t></w:r></w:p>"));
}

TEST(DocxDefaultsWrite, SpacingGoesIntoTheDocumentDefaults) {
  struct Case {
    std::optional<std::string> styles;
    LayoutRequest request;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Each request sets a single field, and the expected numbers follow from the file's units. Line
  // spacing is in 240ths of a line, so 1.5 becomes 360 with the rule "auto". Paragraph and
  // character spacing are given in points and stored in twentieths: 8 becomes 160 and 0.5 becomes
  // 10.
  LayoutRequest line;
  line.line_spacing = 1.5;
  LayoutRequest after;
  after.paragraph_after = 8;
  LayoutRequest character;
  character.character_spacing = 0.5;
  // Holds paragraph defaults only, as an empty self-closing element. A paragraph setting must open
  // that element, while a character setting must leave it as it is and add the missing run
  // defaults beside it.
  const std::string selfclosing = "<w:docDefaults><w:pPrDefault/></w:docDefaults>";
  // Both kinds of defaults are present with values of their own, so the cases using it show that a
  // new attribute or element joins the old ones: w:after="0" stays when the line spacing is added,
  // and w:sz stays beside the character spacing.
  const std::string both = "<w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault>"
                           "<w:pPr><w:spacing w:after=\"0\"/></w:pPr></w:pPrDefault></w:docDefaults>";
  const std::vector<Case> cases = {
      {both, line, {"<w:spacing w:after=\"0\" w:line=\"360\" w:lineRule=\"auto\"/>"}, {}},
      {both, after, {"<w:spacing w:after=\"160\"/>"}, {}},
      {both, character, {"<w:rPr><w:sz w:val=\"22\"/><w:spacing w:val=\"10\"/></w:rPr>", "<w:spacing w:after=\"0\"/>"}, {}},
      {selfclosing, line,
       {"<w:pPrDefault><w:pPr><w:spacing w:line=\"360\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"}, {"<w:pPrDefault/>"}},
      {selfclosing, character, {"<w:pPrDefault/>", "<w:rPrDefault><w:rPr><w:spacing w:val=\"10\"/></w:rPr></w:rPrDefault>"}, {}},
      {"", line, {"<w:docDefaults><w:pPrDefault><w:pPr><w:spacing w:line=\"360\" w:lineRule=\"auto\"/>"}, {}},
      // A part holding the defaults alone gains a default paragraph style,
      // after them; a part with styles of its own is left with those.
      {"", after,
       {"</w:docDefaults><w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
        "w:val=\"Normal\"/></w:style></w:styles>"},
       {}},
      {paragraph_style("Body", "body"), after, {"<w:spacing w:after=\"160\"/>"}, {"w:styleId=\"Normal\""}},
  };
  // The model gets the same value as the request, and only for the fields the request sets, so a
  // case never changes a second setting by accident.
  for (const auto& c : cases) {
    DocxSource s = docx_source({para(run("a")), c.styles});
    Document model = docx_model_build(s);
    if (c.request.line_spacing) model.line_spacing = *c.request.line_spacing;
    if (c.request.paragraph_after) model.paragraph_after = *c.request.paragraph_after;
    if (c.request.character_spacing) model.character_spacing = *c.request.character_spacing;
    const Package p = written(std::move(s), model, c.request);
    const std::string& styles = part(p, "word/styles.xml");
    for (const auto& want : c.present) EXPECT_THAT(styles, HasSubstr(want)) << c.styles.value_or("");
    for (const auto& not_want : c.absent) EXPECT_THAT(styles, Not(HasSubstr(not_want))) << c.styles.value_or("");
  }

  // Without a styles part, one is made with its relationship and type.
  DocxSource bare = docx_source({para(run("a"))});
  Document model = docx_model_build(bare);
  model.paragraph_before = 6;
  LayoutRequest before;
  before.paragraph_before = 6;
  const Package p = written(std::move(bare), model, before);
  EXPECT_THAT(part(p, "word/styles.xml"), HasSubstr("<w:spacing w:before=\"120\"/>"));
  EXPECT_THAT(part(p, "word/styles.xml"), HasSubstr("<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"));
  // The expected text begins at the root tag, so the new relationship must be the first entry of
  // the file and have the id rId1.
  EXPECT_THAT(part(p, "word/_rels/document.xml.rels"),
              HasSubstr("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                        "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
                        "Target=\"styles.xml\"/>"));
  EXPECT_THAT(part(p, "[Content_Types].xml"), HasSubstr("PartName=\"/word/styles.xml\""));
}

TEST(DocxWriter, AnUnchangedModelGivesThePackageBack) {
  // The defaults hold an empty w:pPr, which a needless rewrite of the styles would be likely to
  // disturb; the part must come back byte for byte.
  const std::string styles = paragraph_style("Heading1", "heading 1") +
                             "<w:docDefaults><w:pPrDefault><w:pPr/></w:pPrDefault></w:docDefaults>";
  // Mixes what the model can only partly express: a bookmark between blocks, a bold run next to a
  // literal asterisk, a table and a content control. Writing an unchanged block anew, and not
  // copying its source text, would show up as a difference.
  const std::string rich = styled("Heading1", run("Title")) + "<w:bookmarkStart w:id=\"1\" w:name=\"b\"/>" +
                           para(bold_run("x") + run(" * y")) + "<w:tbl><w:tr><w:tc>" + para(run("c")) +
                           "</w:tc></w:tr></w:tbl><w:sdt><w:sdtContent>" + para(run("toc")) + "</w:sdtContent></w:sdt>";
  struct Case {
    DocxParts parts;
    std::string dropped;  // what stood between the body's sectPr and its end
  };
  // The cases vary how the body ends: with a filled section, an empty one or none at all, and with
  // content after the section, which the writer drops. The last one uses the prefix "v" to show
  // that tags are not matched by a fixed "w:".
  const std::vector<Case> cases = {
      {DocxParts(rich + "<w:sectPr><w:pgMar w:top=\"1440\"/></w:sectPr>", styles), ""},
      {DocxParts(rich + "<w:sectPr/>", styles), ""},
      {DocxParts(rich, styles), ""},
      {DocxParts(rich + "<w:sectPr/>\n  <w:bookmarkEnd w:id=\"1\"/>", styles), "\n  <w:bookmarkEnd w:id=\"1\"/>"},
      {DocxParts("<v:p><v:r><v:t>other prefix</v:t></v:r></v:p><v:sectPr/>", std::nullopt, std::nullopt, "v"), ""},
  };
  for (const auto& c : cases) {
    const Package input = docx_package(c.parts);
    DocxSource s = docx_source(c.parts);
    const Document model = docx_model_build(s);
    const Package out = written(std::move(s), model);
    // An equal number of parts means that no styles or numbering part was added for a model that
    // didn't need one.
    ASSERT_EQ(out.size(), input.size());
    for (const auto& in : input) {
      std::string expected = in.bytes;
      // Only the main part of the one case with trailing content may differ, and just by that
      // stretch. It is cut from the expected text, so all other bytes are still compared.
      if (in.name == "word/document.xml" && !c.dropped.empty()) expected.erase(expected.find(c.dropped), c.dropped.size());
      EXPECT_EQ(part(out, in.name), expected) << in.name << " of " << c.parts.body;
    }
  }
}

TEST(DocxWriter, ChangedDeletedAndNewBlocks) {
  const std::string styles = paragraph_style("Plain", "body") + paragraph_style("Heading2", "Heading 2");
  // Two runs with different formatting: the first has a colour and italics, the second is
  // underlined. When the text changes, the new runs take the first run's properties, without the
  // italics that the model expresses as marks. The underline goes with the run that held it.
  const std::string changing =
      "<w:p><w:pPr><w:pStyle w:val=\"Plain\"/><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:color w:val=\"FF0000\"/><w:i/>"
      "</w:rPr><w:t>old</w:t></w:r><w:r><w:rPr><w:u/></w:rPr><w:t> text</w:t></w:r></w:p>";
  const std::string bookmark = "<w:bookmarkStart w:id=\"0\" w:name=\"keep\"/>";
  const std::string body = changing + bookmark + para(run("gone")) + para(run("to heading")) + para(run("\u2022 item")) +
                           "<w:sectPr/>";
  DocxSource s = docx_source({body, styles});
  // Copied now because the source is moved into the write, and the expected result is derived from
  // this text.
  const std::string source_main = s.main_text;
  Document model = docx_model_build(s);
  ASSERT_EQ(model.blocks.size(), 4u);
  // Italics turn into marks in the model's text, while the underline and the colour have no mark
  // and are not visible there.
  EXPECT_EQ(model.blocks[0].text, "*old* text");
  // This item is a bullet by its typed character alone, without list numbering. The kind is Bullet
  // all the same, and the writer has to put the character back when the text changes.
  EXPECT_EQ(model.blocks[3].kind, BlockKind(Bullet{0}));
  model.blocks[0].text = "new **bold** & <tag> \"q\" ";
  // Deleting the second block moves the later ones down by one, so index 1 below is the paragraph
  // to become a heading and index 2 is the typed bullet.
  model.blocks.erase(model.blocks.begin() + 1);
  model.blocks[1].kind = Heading{3};  // no "heading 3" style, no title
  model.blocks[2].text = "changed item";
  // A block of this kind with no source text behind it has nothing to be written from, so it must
  // leave no trace in the output.
  Block other;
  other.kind = Other{"image"};
  model.blocks.push_back(other);
  const std::string main = main_of(written(std::move(s), model));

  const std::string changed =
      "<w:p><w:pPr><w:pStyle w:val=\"Plain\"/><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:color w:val=\"FF0000\"/>"
      "</w:rPr><w:t xml:space=\"preserve\">new </w:t></w:r><w:r><w:rPr><w:b/><w:color w:val=\"FF0000\"/></w:rPr><w:t "
      "xml:space=\"preserve\">bold</w:t></w:r><w:r><w:rPr><w:color w:val=\"FF0000\"/></w:rPr><w:t xml:space=\"preserve\"> "
      "&amp; &lt;tag&gt; &quot;q&quot; </w:t></w:r></w:p>";
  // Outline levels count from zero, so heading 3 becomes 2. Without a fitting style the look is
  // set on the run itself: bold, and 24 half-points, which is 12 points.
  const std::string heading =
      "<w:p><w:pPr><w:outlineLvl w:val=\"2\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr><w:t "
      "xml:space=\"preserve\">to heading</w:t></w:r></w:p>";
  const std::string item = "<w:p><w:r><w:t xml:space=\"preserve\">\u2022 changed item</w:t></w:r></w:p>";
  // The expected part is the source with just the four touched paragraphs replaced. The comparison
  // therefore also proves that the bookmark and the section between and after them were copied
  // unchanged.
  std::string expected = source_main;
  const std::size_t at = expected.find(changing);
  expected.replace(at, changing.size(), changed);
  expected.replace(expected.find(para(run("gone"))), para(run("gone")).size(), "");
  expected.replace(expected.find(para(run("to heading"))), para(run("to heading")).size(), heading);
  expected.replace(expected.find(para(run("\u2022 item"))), para(run("\u2022 item")).size(), item);
  EXPECT_EQ(main, expected);
  EXPECT_THAT(main, HasSubstr(bookmark));
}

TEST(DocxWriter, AParagraphThatEndsASectionKeepsItsBreakWhenItsKindChanges) {
  const std::string section = "<w:sectPr><w:pgMar w:left=\"1800\"/></w:sectPr>";
  // Two paragraphs end a section each and the body closes the third, which is why three sets of
  // margins are expected. Losing a w:sectPr from a paragraph would merge its section with the next
  // one.
  const std::string body = "<w:p><w:pPr><w:jc w:val=\"left\"/>" + section + "</w:pPr>" + run("First") + "</w:p>" +
                           "<w:p><w:pPr>" + section + "</w:pPr>" + run("Other") + "</w:p>" + para(run("Last")) +
                           "<w:sectPr/>";
  DocxSource s = docx_source({body});
  Document model = docx_model_build(s);
  ASSERT_EQ(model.section_margins.size(), 3u);
  model.blocks[0].kind = Heading{2};
  model.blocks[1] = blocks_from_markdown("- listed").front();
  // The assignment above replaced the whole block, including its link to the source. It is set
  // again here, since the writer needs it to find the paragraph whose section break is to be
  // carried over.
  model.blocks[1].source = 1;
  const Package p = written(std::move(s), model);
  const std::string main = main_of(p);
  // A change of kind builds the paragraph's properties anew: the old alignment is gone and only
  // the section break is carried over. It stands last because the schema puts w:sectPr after the
  // outline level and the numbering.
  EXPECT_THAT(main, HasSubstr("<w:p><w:pPr><w:outlineLvl w:val=\"1\"/>" + section + "</w:pPr>"));
  EXPECT_THAT(main, HasSubstr("</w:numPr>" + section + "</w:pPr>"));
  // Reading the result again shows that the sections and the new kinds hold for a reader, and not
  // only in the text.
  const auto read = docx_read(p);
  ASSERT_TRUE(read);
  const Document after = docx_model_build(*read);
  EXPECT_EQ(after.section_margins.size(), 3u);
  EXPECT_EQ(after.blocks[0].kind, BlockKind(Heading{2}));
  EXPECT_EQ(after.blocks[1].kind, BlockKind(Bullet{0}));
}

TEST(DocxWriter, ListsGetDefinitionsPerRunOfItems) {
  // Instances 5 and 4 are both bullets, with the higher id first, so taking the first one found
  // would give 5 and not the expected 4. Instance 9 is the only numbered one and belongs to the
  // source's own item.
  const std::string numbering =
      "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
      "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"5\"><w:abstractNumId w:val=\"1\"/></w:num><w:num w:numId=\"4\"><w:abstractNumId w:val=\"1\"/></w:num>"
      "<w:num w:numId=\"9\"><w:abstractNumId w:val=\"0\"/></w:num>";
  const std::string source_item = "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"9\"/></w:numPr></w:pPr>" +
                                  run("kept") + "</w:p>";
  DocxSource s = docx_source({source_item, std::nullopt, numbering});
  Document model = docx_model_build(s);
  ASSERT_EQ(model.blocks[0].kind, BlockKind(Numbered{0}));
  for (const auto& b : blocks_from_markdown("1. a\n2. b\nbetween\n1. c\n- d\n  - e")) model.blocks.push_back(b);
  const Package p = written(std::move(s), model);
  const std::string main = main_of(p);
  // Finds the text as the whole content of an element, then takes the nearest w:numId before it;
  // 16 is the length of the opening text searched for. Use it for list items only: a paragraph
  // without numbering would yield the id of an earlier item.
  auto num_of = [&](std::string_view text) {
    const std::size_t at = main.find(">" + std::string(text) + "<");
    const std::size_t id = main.rfind("<w:numId w:val=\"", at);
    return main.substr(id + 16, main.find('"', id + 16) - id - 16);
  };
  EXPECT_EQ(num_of("kept"), "9");
  EXPECT_EQ(num_of("a"), "10");  // after a source item: a new definition, never the source's
  // Items in a row share one definition. The plain paragraph "between" ends the run, so "c" gets
  // the next id and counts from one again, where sharing 10 would have made it continue as number
  // three.
  EXPECT_EQ(num_of("b"), "10");
  EXPECT_EQ(num_of("c"), "11");
  EXPECT_EQ(num_of("d"), "4");  // the document's bullets with the smallest id
  EXPECT_EQ(num_of("e"), "4");
  EXPECT_THAT(main, HasSubstr("<w:ilvl w:val=\"1\"/><w:numId w:val=\"4\"/>"));
  const std::string& text = part(p, "word/numbering.xml");
  // Two abstract definitions came with the source and two were added for the numbered runs. The
  // bullets added none, since they use an existing instance. The new abstract ids are 2 and 3, so
  // instance 11 points to 3.
  EXPECT_EQ(count_of(text, "<w:abstractNum "), 4u);
  EXPECT_THAT(text, HasSubstr("<w:num w:numId=\"11\"><w:abstractNumId w:val=\"3\"/></w:num>"));
}

TEST(DocxWriter, HeadingStylesTitleFallbackAndListsWithoutRoom) {
  // Only a title style: a level-1 heading takes it, a level-2 one gets an
  // outline level; a changed heading keeps its first run's properties whole.
  const std::string heading = "<w:p><w:pPr><w:pStyle w:val=\"T\"/></w:pPr><w:r><w:rPr><w:b/><w:color w:val=\"00F\"/>"
                              "</w:rPr><w:t>Old</w:t></w:r></w:p>";
  DocxSource s = docx_source({heading, paragraph_style("T", "Title"),
                              std::string("<w:abstractNum w:abstractNumId=\"0\"/>")});
  // The numbering part has no end tag of its own prefix: no room for a list.
  s.numbering.text = "<numbering/>";
  Document model = docx_model_build(s);
  ASSERT_EQ(model.blocks[0].kind, BlockKind(Heading{1}));
  model.blocks[0].text = "New";
  for (const auto& b : blocks_from_markdown("# One\n## Two\n1. item")) model.blocks.push_back(b);
  const std::string main = main_of(written(std::move(s), model));
  // Bold is part of the heading's own look here and does not appear as marks in the text, so a
  // plain "New" must not remove it. In an ordinary paragraph the marks decide about bold and
  // italics.
  EXPECT_THAT(main, HasSubstr("<w:p><w:pPr><w:pStyle w:val=\"T\"/></w:pPr><w:r><w:rPr><w:b/><w:color w:val=\"00F\"/></w:rPr>"
                              "<w:t xml:space=\"preserve\">New</w:t></w:r></w:p>"));
  EXPECT_THAT(main, HasSubstr("<w:p><w:pPr><w:pStyle w:val=\"T\"/></w:pPr><w:r><w:t xml:space=\"preserve\">One</w:t>"));
  // Level 2 has no style to use, so it gets outline level 1, counted from zero, and direct
  // formatting of 28 half-points, or 14 points.
  EXPECT_THAT(main, HasSubstr("<w:p><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"28\"/>"));
  // No definition could be made for the item, so it is written as a plain paragraph with its text
  // kept and no w:numPr, and the write still succeeds.
  EXPECT_THAT(main, HasSubstr("<w:p><w:pPr></w:pPr><w:r><w:t xml:space=\"preserve\">item</w:t></w:r></w:p>"));

  // A new numbered item after an unchanged source item continues the list
  // this write made last.
  const std::string numbering = "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/>"
                                "</w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>";
  DocxSource listed = docx_source(
      {"<w:p><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr></w:pPr>" + run("kept") + "</w:p>", std::nullopt, numbering});
  Document items = docx_model_build(listed);
  const Block fresh = blocks_from_markdown("1. new").front();
  // The same item is put before and after the source's one. The first makes definition 2, one
  // above the source's 1. The last must reuse it, though an item of another list stands between
  // them.
  items.blocks.insert(items.blocks.begin(), fresh);
  items.blocks.push_back(fresh);
  const std::string lists = main_of(written(std::move(listed), items));
  EXPECT_EQ(count_of(lists, "<w:numId w:val=\"2\"/>"), 2u);
  EXPECT_EQ(count_of(lists, "<w:numId w:val=\"1\"/>"), 1u);
}

TEST(DocxWriter, TablesRunsAndTheirEdgeCases) {
  DocxSource s = docx_source({"", "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/></w:style>"});
  Document model = docx_model_build(s);
  Block table;
  table.kind = Table{};
  // The rows have two, three and one cells. The widest sets the grid, so the shorter ones are
  // filled up to 3 * 3 = 9 cells, each 9000 / 3 = 3000 wide.
  table.rows = {{"h1", "h2"}, {"a", "b", "c"}, {"line\nbreak\ttab"}};
  model.blocks.push_back(table);
  const std::string main = main_of(written(std::move(s), model));
  // The source has a "Table Grid" style, yet a new table doesn't refer to it and carries its
  // borders itself.
  EXPECT_THAT(main, Not(HasSubstr("tblStyle")));
  EXPECT_EQ(count_of(main, "<w:gridCol w:w=\"3000\"/>"), 3u);
  EXPECT_EQ(count_of(main, "<w:tc>"), 9u);
  // A width of type "pct" is in fiftieths of a percent, so 5000 means the full width.
  EXPECT_THAT(main, HasSubstr("<w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders><w:top w:val=\"single\" w:sz=\"4\" "
                              "w:space=\"0\" w:color=\"auto\"/><w:left "));
  EXPECT_THAT(main, HasSubstr("<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/></w:tblBorders>"));
  EXPECT_THAT(main, HasSubstr("<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">h1</w:t></w:r>"));
  // A filled-up cell still gets an empty paragraph, because a table cell must hold at least one.
  EXPECT_THAT(main, HasSubstr("<w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr><w:p></w:p>"));
  // A line break or tab inside a text element would not be kept as such, so the text is split
  // around w:br and w:tab.
  EXPECT_THAT(main, HasSubstr("<w:t xml:space=\"preserve\">line</w:t><w:br/><w:t xml:space=\"preserve\">break</w:t><w:tab/>"
                              "<w:t xml:space=\"preserve\">tab</w:t>"));

  // Cells hold plain text both ways: what looks like a mark in a cell is
  // written as it stands and reads back unchanged.
  DocxSource marked = docx_source({""});
  Document cells = docx_model_build(marked);
  Block plain;
  plain.kind = Table{};
  plain.rows = {{"a*b*c", "**head**"}, {"2 * 3", "*x*"}};
  cells.blocks.push_back(plain);
  // Written directly and not through the helper, because the reader needs the package's bytes.
  const auto cell_bytes = docx_write(std::move(marked), cells, {});
  ASSERT_TRUE(cell_bytes) << cell_bytes.error();
  // Only italics can be checked for: the first row is written bold as a header, so w:b is in the
  // output whatever the marks do.
  EXPECT_THAT(main_of(opened(*cell_bytes)), Not(HasSubstr("<w:i/>")));
  const auto cells_read = docx_format_read(*cell_bytes);
  ASSERT_TRUE(cells_read) << cells_read.error().text();
  const Document& cells_back = std::get<Document>(*cells_read);
  ASSERT_EQ(cells_back.blocks.size(), 1u);
  // The comparison covers the header too: its bold must not come back as marks around the text, or
  // "**head**" would gain a second pair.
  EXPECT_EQ(cells_back.blocks[0].rows, plain.rows);

  DocxSource wide = docx_source({""});
  Document many = docx_model_build(wide);
  Block huge;
  huge.kind = Table{};
  // With 9001 columns the integer division 9000 / 9001 gives a width of 0; the write must still
  // succeed and stay well formed.
  huge.rows = {std::vector<std::string>(9001, "x")};
  many.blocks.push_back(huge);
  EXPECT_THAT(main_of(written(std::move(wide), many)), HasSubstr("<w:gridCol w:w=\"0\"/>"));
}

// A cell's text is written as it stands and read back the same, however it
// uses the characters of the emphasis marks.
TEST(DocxWriter, CellsKeepUnderscoresAndBackslashes) {
  DocxSource source = docx_source({""});
  Document model = docx_model_build(source);
  Block table;
  table.kind = Table{};
  // The doubled backslashes are C++ escapes, so "\\_" is one backslash and an underscore. The
  // cells put a backslash before a mark, before another backslash and at the very end, where an
  // unescaping step would swallow a character.
  table.rows = {{"_x_", "snake_case", "C:\\dir\\*"},
                {"a\\\\b", "\\_", "x_ y_"},
                {"tail\\", "_lead and_", "\\\\server\\share"}};
  model.blocks.push_back(table);
  const auto bytes = docx_write(std::move(source), model, {});
  ASSERT_TRUE(bytes) << bytes.error();
  const auto read = docx_format_read(*bytes);
  ASSERT_TRUE(read) << read.error().text();
  const Document& back = std::get<Document>(*read);
  ASSERT_EQ(back.blocks.size(), 1u);
  EXPECT_EQ(back.blocks[0].rows, table.rows);
}

TEST(DocxWriter, PageMarginsInEverySection) {
  struct Case {
    std::string body;
    LayoutRequest request;
    std::vector<std::string> present;
  };
  LayoutRequest left;
  // Margins are in inches and the file stores 1440ths of an inch: 1.25 becomes 1800, 0.5 becomes
  // 720 and 2 becomes 2880.
  left.margin_left = 1.25;
  LayoutRequest per;
  per.section_margins = std::vector<SectionMargins>{{0.5, 0.5, 0.5, 0.5}, {2, 2, 2, 2}};
  // One entry for a document with two sections fits neither of them for sure, so the writer
  // ignores the list and applies only the top margin, to both sections.
  LayoutRequest wrong_length;
  wrong_length.margin_top = 2;
  wrong_length.section_margins = std::vector<SectionMargins>{{0.5, 0.5, 0.5, 0.5}};
  // The first section has some margins and a header distance, the second has no w:pgMar. Existing
  // attributes are changed where they stand and missing ones are appended, which is why the
  // expected order differs between the two.
  const std::string two = para("<w:pPr><w:sectPr><w:pgMar w:top=\"1\" w:left=\"1\" w:header=\"708\"/></w:sectPr></w:pPr>") +
                          "<w:sectPr><w:pgSz w:w=\"1\"/></w:sectPr>";
  // The inner w:sectPr records the properties from before a tracked change. Only the outer margin
  // may change; the inner 20 is history and must stay.
  const std::string tracked = "<w:sectPr><w:pgMar w:left=\"10\"/><w:sectPrChange w:id=\"1\"><w:sectPr><w:pgMar "
                              "w:left=\"20\"/></w:sectPr></w:sectPrChange></w:sectPr>";
  const std::vector<Case> cases = {
      {two, left,
       {"<w:pgMar w:top=\"1\" w:left=\"1800\" w:header=\"708\"/>", "<w:sectPr><w:pgSz w:w=\"1\"/><w:pgMar w:left=\"1800\"/></w:sectPr>"}},
      {two, per,
       {"<w:pgMar w:top=\"720\" w:left=\"720\" w:header=\"708\" w:right=\"720\" w:bottom=\"720\"/>",
        "<w:pgMar w:top=\"2880\" w:right=\"2880\" w:bottom=\"2880\" w:left=\"2880\"/>"}},
      {two, wrong_length, {"<w:pgMar w:top=\"2880\" w:left=\"1\" w:header=\"708\"/>", "<w:pgMar w:top=\"2880\"/>"}},
      {para(run("a")), left, {"<w:sectPr><w:pgMar w:left=\"1800\"/></w:sectPr></w:body>"}},
      {para(run("a")) + "<w:sectPr/>", left, {"<w:sectPr><w:pgMar w:left=\"1800\"/></w:sectPr></w:body>"}},
      {para(run("a")) + tracked, left,
       {"<w:sectPr><w:pgMar w:left=\"1800\"/><w:sectPrChange w:id=\"1\"><w:sectPr><w:pgMar w:left=\"20\"/></w:sectPr>"
        "</w:sectPrChange></w:sectPr></w:body>"}},
  };
  for (const auto& c : cases) {
    DocxSource s = docx_source({c.body});
    // The model stays as it was read: in these cases the margins come from the request alone. A
    // body without a section of its own gets one at its end to hold them.
    const Document model = docx_model_build(s);
    const std::string main = main_of(written(std::move(s), model, c.request));
    for (const auto& want : c.present) EXPECT_THAT(main, HasSubstr(want)) << c.body;
  }
}

TEST(DocxEntry, CreatesFromMarkdownAndFromAnotherModel) {
  const auto made = docx_format_create(TextContent{"# Report\n\n- one\n1. first\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\n**bold** and *it*"});
  ASSERT_TRUE(made) << made.error().text();
  const Package p = opened(*made);
  expect_well_formed(p);
  for (const auto& t : docx_template_parts()) {
    // These three parts are left out because a write may have to change them: the body itself, and
    // the content types and relationships, which need an entry for each part that is added. The
    // rest of the template must come through untouched.
    if (t.name != "word/document.xml" && t.name != "[Content_Types].xml" && t.name != "word/_rels/document.xml.rels") {
      EXPECT_EQ(part(p, t.name), t.bytes) << t.name;
    }
  }
  const std::string main = main_of(p);
  EXPECT_THAT(main, HasSubstr("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Report"));
  EXPECT_THAT(main, HasSubstr("<w:pStyle w:val=\"ListParagraph\"/><w:numPr>"));
  const auto read = docx_format_read(*made);
  ASSERT_TRUE(read) << read.error().text();
  const Document& doc = std::get<Document>(*read);
  ASSERT_EQ(doc.blocks.size(), 5u);
  EXPECT_EQ(doc.blocks[0].kind, BlockKind(Heading{1}));
  // Markdown says nothing about spacing, so these values, like the page margin and the document's
  // spacing below, come from the template the text was written into.
  EXPECT_EQ(doc.blocks[0].paragraph_before, 18);
  EXPECT_EQ(doc.blocks[0].paragraph_after, 4);
  EXPECT_EQ(doc.blocks[1].kind, BlockKind(Bullet{0}));
  EXPECT_EQ(doc.blocks[2].kind, BlockKind(Numbered{0}));
  EXPECT_EQ(doc.blocks[3].rows, (std::vector<std::vector<std::string>>{{"A", "B"}, {"1", "2"}}));
  EXPECT_EQ(doc.blocks[4].text, "**bold** and *it*");
  EXPECT_EQ(doc.margin_left, 1.0);
  EXPECT_EQ(doc.paragraph_after, 8);

  // A model read from another file: every block written anew, the page
  // format the template's.
  Document other = doc;
  // Differs from the template's 1.0 on purpose, so the last check can tell whose margin was
  // written.
  other.margin_left = 3;
  // All the blocks now claim the same source index. If the writer believed it, they would be taken
  // for a paragraph of the template; five blocks must still come out.
  for (auto& b : other.blocks) b.source = 0;
  const auto again = docx_format_create(other);
  ASSERT_TRUE(again) << again.error().text();
  const auto reread = docx_format_read(*again);
  ASSERT_TRUE(reread);
  EXPECT_EQ(std::get<Document>(*reread).blocks.size(), 5u);
  EXPECT_EQ(std::get<Document>(*reread).margin_left, 1.0);
  EXPECT_EQ(docx_format_create(Workbook{}).error(), FileError::refused("a document takes `text` (Markdown)"));
}

TEST(DocxEntry, EditsMergeLayoutAndRefuseWhatCannotBeWritten) {
  const std::string toc = "<w:sdt><w:sdtContent>" + para(run("Budget\t2")) + "</w:sdtContent></w:sdt>";
  Package input = docx_package({toc + para(run("The budget")) + para(run("Budget")) +
                                "<w:sectPr><w:pgMar w:top=\"1440\"/></w:sectPr>"});
  const std::string bytes = package_write(input).value();

  // Layout edits are merged field by field and the later one wins: the top margin becomes 0.5 *
  // 1440 = 720, while the left one, set only by the first edit, stays at 2 * 1440 = 2880.
  LayoutChange first, second;
  first.margin_top = 1.5;
  first.margin_left = 2;
  second.margin_top = 0.5;
  auto edited = docx_edit(bytes, {edit::Layout{first}, edit::Layout{second}});
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_THAT(main_of(opened(*edited)), HasSubstr("<w:pgMar w:top=\"720\" w:left=\"2880\"/>"));

  // The table of contents holds the word too: it stays as the file had it.
  edited = docx_edit(bytes, {edit::FindReplace{"Budget", "Plan"}});
  ASSERT_TRUE(edited) << edited.error().text();
  const std::string main = main_of(opened(*edited));
  EXPECT_THAT(main, HasSubstr(toc));
  EXPECT_THAT(main, HasSubstr(">Plan<"));
  const Document after = std::get<Document>(docx_format_read(*edited).value());
  ASSERT_EQ(after.blocks.size(), 3u);
  EXPECT_EQ(after.blocks[0].kind, BlockKind(Other{"contents"}));

  // Edits count blocks from one, so block 1 is blocks[0] of the model, the table of contents. Its
  // text can't be replaced, but the next edit shows that it can be deleted as a whole.
  EXPECT_EQ(docx_edit(bytes, {edit::ReplaceBlock{1, "new contents"}}).error(),
            FileError::refused("block 1 is contents, which QIV does not change; delete it or leave it"));
  edited = docx_edit(bytes, {edit::DeleteBlock{1}});
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_THAT(main_of(opened(*edited)), Not(HasSubstr("sdt")));

  LayoutChange sections;
  // The edit entry point refuses a list of the wrong length and names both counts, whereas
  // docx_write, called directly with such a list, passes over it.
  sections.section_margins = std::vector<SectionMargins>{{1, 1, 1, 1}, {1, 1, 1, 1}};
  EXPECT_EQ(docx_edit(bytes, {edit::Layout{sections}}).error(),
            FileError::refused("`section_margins` has 2 entries; the document has 1 sections"));
  // Even with no edits to apply, the bytes are opened first, so a file that is no zip archive is
  // reported as unreadable and not returned as it came.
  EXPECT_EQ(docx_edit("not a zip", {}).error(), FileError::unreadable("not an Office file (Not a zip archive)"));
}

}  // namespace
}  // namespace qiv::files

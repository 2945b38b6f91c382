/*
 * Pins down the exact results of the scanner, the attribute readers, the escaping pair and the tag
 * helpers, malformed input included. Most tests walk a table of inputs and expected outputs and
 * print the input when a case fails. Scanner cases run all tokens through xml_scan_all and flatten
 * them with describe, so that one string comparison covers kind, order, names and attributes. One
 * test hands escaped text to pugixml, to have a separate parser read it back.
 */
#include "qiv/files/office/xml_text.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <vector>

namespace qiv::files {
namespace {

// Every token the scanner gives from where it stands, as a reader sees them.
std::vector<XmlToken> xml_scan_all(XmlTokens tokens) {
  std::vector<XmlToken> out;
  while (auto token = xml_next_token(tokens)) out.push_back(*token);
  return out;
}

// Writes "S:" or "S/:" for plain and self-closing start tags with the attributes in brackets, "E:"
// for end tags and "T:" for text, joined by "|". Offsets are left out and have a test of their
// own.
std::string describe(const std::vector<XmlToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += "|";
    switch (t.kind) {
      case XmlTokenKind::Start: out += (t.self_closing ? "S/" : "S") + std::string(":") + std::string(t.name) + "[" + std::string(t.attrs) + "]"; break;
      case XmlTokenKind::End: out += "E:" + std::string(t.name); break;
      case XmlTokenKind::Text: out += "T:" + std::string(t.name); break;
    }
  }
  return out;
}

TEST(XmlScanner, TokensOfWellAndMalformedInput) {
  struct Case {
    std::string_view doc, tokens;
  };
  // The attributes appear as the scanner leaves them, with the leading blank. "x<" ends in a start
  // tag with an empty name because an unterminated tag still gives a token, while an unterminated
  // comment or processing instruction gives none.
  const Case cases[] = {
      {"<a b='x>y'>", "S:a[ b='x>y']"},
      {"<br/><br />", "S/:br[]|S/:br[ ]"},
      {"<?xml version=\"1.0\"?><!DOCTYPE x><!-- c --><r/>", "S/:r[]"},
      {"<!-->x", "T:x"},
      {"<a/><!-- never closed", "S/:a[]"},
      {"<![CDATA[a<b]]>", "T:a<b"},
      {"<![CDATA[abc", "T:abc"},
      {"<a> x </a>", "S:a[]|T: x |E:a"},
      {"</ w:p >", "E:w:p"},
      {"<>", "S:[]"},
      {"x<", "T:x|S:[]"},
      {"</>", "E:"},
      {"<a b=\"1\"", "S:a[ b=\"1\"]"},
      {"<?pi never closed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(xml_scan_all({c.doc})), c.tokens) << c.doc;
}

TEST(XmlScanner, OffsetsCountFromTheDocumentStartAndCdataEnds) {
  const std::string_view doc = "<r><![CDATA[q]]>tail</r>";
  // Scanning from offset 3 skips "<r>", yet the offsets still count from the document's first
  // byte. The CDATA section spans 3 to 16: nine bytes of opening, one of body and three of
  // closing.
  const auto tokens = xml_scan_all({doc, 3});
  // The assertion ends the test on a wrong count, so the indexing below stays in range.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].start, 3u);
  EXPECT_EQ(tokens[0].end, 16u);
  EXPECT_EQ(tokens[1].start, 16u);
  EXPECT_EQ(tokens[1].end, 20u);
  const auto open = xml_scan_all({"<![CDATA[abc"});
  ASSERT_EQ(open.size(), 1u);
  // An unclosed section runs to the document's length, nine bytes of opening plus "abc".
  EXPECT_EQ(open[0].end, 12u);
}

TEST(XmlScanner, Attributes) {
  struct Case {
    std::string_view attrs, name;
    std::optional<std::string> value;
  };
  // nullopt marks an attribute that must not be found: an unquoted value stops the scan before b,
  // "val" does not match "w:val", and an unclosed quote gives no pair.
  const Case cases[] = {
      {" a = \"1\"  b='2'", "b", "2"},
      {" a=1 b=\"2\"", "b", std::nullopt},
      {" w:val=\"3\"", "val", std::nullopt},
      {" v=\"a&amp;b\"", "v", "a&b"},
      {" a=\"1\" a=\"2\"", "a", "1"},
      {" a=\"open", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_attr(c.attrs, c.name), c.value) << c.attrs;
  // The trailing word has no "=", so it ends the scan without adding a third pair. The first value
  // stays raw here, whereas xml_attr decodes the same text above.
  const auto pairs = xml_attrs(" v=\"a&amp;b\" x:val='2' bad");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second, "a&amp;b");
  EXPECT_EQ(xml_val_attr(pairs)->second, "2");
  // Both keys reduce to "k", so the second value must replace the first.
  const auto map = xml_attr_map(xml_attrs(" a:k=\"1\" b:k=\"2\""));
  EXPECT_EQ(map.at("k"), "2");
}

TEST(XmlScanner, ElementSpansAndTexts) {
  const std::string_view doc = "<x><y/></x><y a=\"1\"/>";
  // The search goes in document order and into children, so the nested y is found before the later
  // sibling.
  const auto span = xml_find_element(doc, "y", 0);
  ASSERT_TRUE(span);
  EXPECT_EQ(doc.substr(span->start, span->end - span->start), "<y/>");
  EXPECT_FALSE(xml_find_element(doc, "z", 0));
  // With two elements still open at the end, the result is the document's length.
  EXPECT_EQ(xml_element_end("<a><b>never", 0), 11u);
  EXPECT_EQ(xml_element_end("<a><b></b></a><c/>", 0), 14u);
  // "c" sits inside two matching elements but must appear once, and the prefixes w and x both
  // match the local name.
  EXPECT_EQ(xml_text_of("<w:t>a</w:t><x:t>b<w:t>c</w:t></x:t>", "t"), "abc");
  EXPECT_EQ(xml_text_of("<t><![CDATA[a &amp; b]]></t>", "t"), "a & b");
}

TEST(XmlEscaping, UnescapeAndEscape) {
  struct Case {
    std::string_view in, out;
  };
  // Rejected references must come back unchanged: a surrogate, a value past 0x10FFFF, a negative
  // number, a name in the wrong case, an empty number and a name too long for the length limit.
  const Case unescape[] = {
      {"&#x1F600;", "\xF0\x9F\x98\x80"}, {"&#55296;", "&#55296;"}, {"&#x110000;", "&#x110000;"},
      {"&#-5;", "&#-5;"},                {"&LT;", "&LT;"},         {"&#;", "&#;"},
      {"&averyverylongname;", "&averyverylongname;"}, {"&#+65;", "A"}, {"&amp;lt;", "&lt;"},
      {"a & b", "a & b"},                {"&quot;&apos;&gt;", "\"'>"},
  };
  for (const auto& c : unescape) EXPECT_EQ(xml_unescape(c.in), c.out) << c.in;
  // Kept out of the table because its expected text is a zero byte, which a string_view made from
  // a plain literal would end at.
  EXPECT_EQ(xml_unescape("&#0;"), std::string(1, '\0'));

  // The apostrophe stays as it is. U+FFFD and U+FEFF also begin with the byte EF, so they show
  // that only the exact three-byte sequences are removed.
  const Case escape[] = {
      {"it's <b> & \"q\"", "it's &lt;b&gt; &amp; &quot;q&quot;"},
      {"a\x01z", "az"},
      {"\t\n\r", "\t\n\r"},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},     // U+FFFE, U+FFFF
      {"\xEF\xBF\xBD\xEF\xBB\xBF", "\xEF\xBF\xBD\xEF\xBB\xBF"},  // U+FFFD and U+FEFF stay
  };
  for (const auto& c : escape) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

TEST(XmlEscaping, EscapedTextWithNonCharactersIsWellFormed) {
  // Mixes both removed non-characters with a control byte; only "ok end" may be left, its space
  // included.
  const std::string text = "<c><t>" + xml_escape("ok\xEF\xBF\xBE\x02\xEF\xBF\xBF end") + "</t></c>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(text.data(), text.size())) << text;
  EXPECT_STREQ(doc.child("c").child("t").text().get(), "ok end");
}

TEST(XmlTags, SetTagAttribute) {
  struct Case {
    std::string_view tag, name, value, out;
  };
  // Covers replacement that keeps the quotes, line break and spaces around "=" as they were, and
  // insertion before ">" or " />". Neither "xa" nor "r:id" may be taken for the shorter name, so
  // those tags gain a second attribute.
  const Case cases[] = {
      {"<dimension ref=\"A1\"/>", "ref", "B2:C9", "<dimension ref=\"B2:C9\"/>"},
      {"<fonts>", "count", "3", "<fonts count=\"3\">"},
      {"<calcPr calcId=\"1\" />", "fullCalcOnLoad", "1", "<calcPr calcId=\"1\" fullCalcOnLoad=\"1\" />"},
      {"<sheet name='Old' sheetId=\"1\"/>", "name", "A & B", "<sheet name='A &amp; B' sheetId=\"1\"/>"},
      {"<sheet\nname=\"Old\"/>", "name", "New", "<sheet\nname=\"New\"/>"},
      {"<x a = \"1\">", "a", "2", "<x a = \"2\">"},
      {"<x xa=\"1\">", "a", "2", "<x xa=\"1\" a=\"2\">"},
      {"<x r:id=\"1\">", "id", "2", "<x r:id=\"1\" id=\"2\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_tag_attribute(c.tag, c.name, c.value), c.out) << c.tag;
}

TEST(XmlTags, ElementPrefixAndFallback) {
  EXPECT_EQ(element_prefix("<x:worksheet xmlns:x=\"u\"/>", "worksheet"), "x:");
  // A tag that is found without a prefix gives an empty string; the fallback applies only when no
  // tag matches.
  EXPECT_EQ(element_prefix("<worksheet/>", "worksheet", "w:"), "");
  EXPECT_EQ(element_prefix("<a/>", "worksheet"), "");
  EXPECT_EQ(element_prefix("<a/>", "document", "w:"), "w:");
  // The name is split at its last colon, so everything before it counts as prefix.
  EXPECT_EQ(element_prefix("<a><p:b:styleSheet/></a>", "styleSheet"), "p:b:");
}

TEST(XmlTags, ParseU32) {
  EXPECT_EQ(parse_u32("+7"), 7u);
  // The largest 32-bit value is accepted and the next one refused, which shows that overflow does
  // not wrap round.
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32("4294967296"));
  EXPECT_FALSE(parse_u32("-1"));
  EXPECT_FALSE(parse_u32(" 1"));
  EXPECT_FALSE(parse_u32(""));
  EXPECT_FALSE(parse_u32("+"));
}

}  // namespace
}  // namespace qiv::files

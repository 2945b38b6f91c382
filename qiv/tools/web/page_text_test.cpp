/*
 * Runs small snippets and three whole pages through the converter and compares titles, lines and
 * links exactly. The snippets isolate single rules of the scan, while the saved pages show region
 * choice, skipped elements, tables and links acting together. Each conversion starts afresh, so
 * the tests share no state.
 */
#include "qiv/tools/web/page_text.hpp"

#include <gtest/gtest.h>

namespace qiv::tools::web {
namespace {

// A base that does not parse is passed on as null. The parsed address need only live through the
// call, since the returned page owns its strings.
PageText convert(std::string_view html, std::string_view base = "https://site.example/p") {
  auto url = parse_url(base);
  return html_to_text(html, url ? &*url : nullptr);
}

TEST(HtmlToText, TitlesAreDecodedOnce) {
  EXPECT_EQ(convert("<title>A &amp; B</title>").title, "A & B");
  EXPECT_EQ(convert("<title>A &amp;amp; B</title>").title, "A &amp; B");
  EXPECT_EQ(convert("<p>no title</p>").title, "");
}

// h9 opens with nine marks, yet its closing tag adds no line feed, so X and Y share a line. A
// title outside head counts as ordinary text as well. The svg has no closing tag, so everything
// after it is dropped.
TEST(HtmlToText, TextOfElementsAsLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<ul><li>One</li><li></li></ul>", "- One"},
      {"<h2>Title</h2>", "## Title"},
      {"<h2></h2>after", "after"},
      {"<h9>X</h9>Y", "######### XY"},
      {"<hx>X</hx>", "# X"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
      {"<head><title>T</title></head><p>body</p>", "body"},
      {"<title>T</title><p>body</p>", "T\nbody"},
      {"<script>if (a < b) x = \"</p>\";</script>text", "text"},
      {"before<svg/>after", "before"},
      {"kept <b unclosed", "kept"},
      {"<!-- note -->word", "word"},
      {"word<!-- never closed", "word"},
      {"<p>two\nlines</p>", "two\nlines"},
      {"&lt;p&gt; is a tag", "<p> is a tag"},
      {"<nav>menu</nav><p>a</p><footer>f</footer>", "a"},
      {"<p>a\r\nb</p>", "a\nb"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(convert(html).text, text) << html;
}

// In the third row main never closes, so article is tried next. In the fourth the only closing
// main tag precedes the opening one, and the whole page is kept.
TEST(HtmlToText, TheMainRegionIsPreferred) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<p>nav</p><main><p>main</p></main><p>foot</p>", "main"},
      {"<p>x</p><article>art</article><p>y</p>", "art"},
      {"<p>x</p><main>no end<article>art</article>", "art"},
      {"</main><p>x</p><main>late", "x\nlate"},
      {"<main>m</main><article>a</article>", "m"},
      {"<p>neither</p>", "neither"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(convert(html).text, text) << html;
}

// The mailto and ftp targets are refused, an anchor without text or without href gives nothing,
// and the second /dup is dropped, leaving A. A heading inside an anchor brings its marks into the
// link text, hence "## T".
TEST(HtmlToText, LinksResolvedAgainstTheBase) {
  auto page = convert("<a href=\"/x\">Go</a> <a href=\"#top\">Top</a> <a href=\"mailto:a@b\">Mail</a>"
                      "<a href=\"ftp://f/\">F</a><a href=\"/empty\"></a><a name=\"n\">N</a>"
                      "<a href=\"/dup\">A</a><a href=\"/dup\">B</a><a href=\"/h\"><h2>T</h2></a>"
                      "<a href=\" /sp \">line\nbreak</a>");
  std::vector<std::pair<std::string, std::string>> links;
  // Link declares no equality, so its fields are copied into pairs that can be compared.
  for (const auto& l : page.links) links.emplace_back(l.text, l.url);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Go", "https://site.example/x"},   {"Top", "https://site.example/p#top"},
      {"A", "https://site.example/dup"},  {"## T", "https://site.example/h"},
      {"line break", "https://site.example/sp"},
  };
  EXPECT_EQ(links, expected);
  EXPECT_TRUE(html_to_text("<a href=\"/x\">Go</a>", nullptr).links.empty());
  EXPECT_EQ(html_to_text("<a href=\"https://abs.example/\">Abs</a>", nullptr).links.size(), 1u);
}

// The second opening tag replaces the pending link, so the link text is cut from "two" onward,
// while "one" stays in the page text.
TEST(HtmlToText, AnUnclosedAnchorIsReplacedByTheNext) {
  auto page = convert("<a href=\"/first\">one <a href=\"/second\">two</a>");
  ASSERT_EQ(page.links.size(), 1u);
  EXPECT_EQ(page.links[0].url, "https://site.example/second");
  EXPECT_EQ(page.links[0].text, "two");
  EXPECT_EQ(page.text, "one two");
}

// Saved pages of three shapes: with main, with article, with neither.
TEST(HtmlToText, SavedPages) {
  constexpr std::string_view with_main = R"(<!doctype html><html><head><title>Release notes &ndash; Tool</title>
<style>body{}</style></head><body><header><a href="/">Home</a></header>
<nav><ul><li><a href="/docs">Docs</a></li></ul></nav>
<main id="content"><h1>Release 2.0</h1><p>Faster <a href="/bench">benchmarks</a> and fixes.</p>
<ul><li>New parser</li><li>Old flags removed</li></ul></main>
<footer>&copy; 2026</footer></body></html>)";
  auto a = convert(with_main, "https://tool.example/notes");
  EXPECT_EQ(a.title, "Release notes - Tool");
  EXPECT_EQ(a.text, "# Release 2.0\nFaster benchmarks and fixes.\n- New parser\n- Old flags removed");
  // The Home and Docs links lie before the main tag, outside the region, so one link remains.
  ASSERT_EQ(a.links.size(), 1u);
  EXPECT_EQ(a.links[0].url, "https://tool.example/bench");

  constexpr std::string_view with_article = R"(<html><head><title>Blog</title></head><body>
<aside>Related posts</aside><article><h2>Why tables</h2><p>Tables&nbsp;are <em>simple</em>.</p>
<table><tr><th>Tool</th><th>Price</th></tr><tr><td>A</td><td>free</td></tr></table></article>
<form><button>Subscribe</button></form></body></html>)";
  auto b = convert(with_article, "https://blog.example/post");
  // Each row opens with a line feed and each cell with a space, which turns the table into two
  // lines.
  EXPECT_EQ(b.text, "## Why tables\nTables are simple.\nTool Price\nA free");

  constexpr std::string_view neither = R"(<html><head><title>Plain</title><script>var x = "<div>";</script></head>
<body><div>First line</div><div>Second <a href="https://other.example/a?b=1&amp;c=2">link</a></div>
<noscript>Enable scripts</noscript></body></html>)";
  auto c = convert(neither, "https://plain.example/");
  // With neither main nor article the whole page is scanned; skipping head keeps the "<div>" in
  // its script from being read as a tag.
  EXPECT_EQ(c.text, "First line\nSecond link");
  ASSERT_EQ(c.links.size(), 1u);
  EXPECT_EQ(c.links[0].url, "https://other.example/a?b=1&c=2");
}

}  // namespace
}  // namespace qiv::tools::web

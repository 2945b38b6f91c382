/*
 * Holds the Markdown reader and writer to fixed results. The first test flattens parsed blocks
 * into a short string, so a whole list is compared in one step; the second writes blocks built by
 * hand and reads some of them back.
 */
#include "qiv/files/markdown.hpp"

#include <gtest/gtest.h>

namespace qiv::files {
namespace {

// "kind[level]:text" per block, tables as their rows joined by "/" and "|".
std::string shape(const std::vector<Block>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (const auto* h = std::get_if<block_kind::Heading>(&b.kind)) out += "h" + std::to_string(h->level);
    if (std::holds_alternative<block_kind::Paragraph>(b.kind)) out += "p";
    if (const auto* u = std::get_if<block_kind::Bullet>(&b.kind)) out += "b" + std::to_string(u->level);
    if (const auto* n = std::get_if<block_kind::Numbered>(&b.kind)) out += "n" + std::to_string(n->level);
    if (std::holds_alternative<block_kind::Table>(b.kind)) {
      out += "t:";
      for (const auto& row : b.rows) {
        // The bar follows each cell, the last one too, so an empty cell still shows in the result.
        for (const auto& cell : row) out += cell + "|";
        out += "/";
      }
    } else {
      out += ":" + b.text;
    }
    out += "\n";
  }
  return out;
}

TEST(MarkdownTest, BlocksFromMarkdownTable) {
  struct Case {
    std::string text, expect;
  };
  // Several cases sit just outside a form and fall back to a paragraph: seven hashes, hashes with
  // no text after trimming, a number of four digits, a rule with mixed marks. The table case with
  // "---" beside a text cell shows that such a row is data.
  const std::vector<Case> cases = {
      {"# Title\n\nplain\n- one\n  - two\n1. first\n---\n| a | b |\n|---|:-:|\n| 1 | 2 |\n",
       "h1:Title\np:plain\nb0:one\nb1:two\nn0:first\nt:a|b|/1|2|/\n"},
      {"#word\n####### seven\n### ", "p:#word\np:####### seven\np:###\n"},
      {"1234. x\n12) y\n* star\n", "p:1234. x\nn0:y\nb0:star\n"},
      {"one<br>two", "p:one\ntwo\n"},
      {"| a\\|b | --- |\n| x |", "t:a|b|---|/x|/\n"},
      {"    - deep\n" + std::string(20, ' ') + "- deeper", "b2:deep\nb8:deeper\n"},
      {"line one\nline two\r\n", "p:line one\np:line two\n"},
      {"* * *\n_ _ _\n-*-", "p:-*-\n"},
      {"| only |\ntext after", "t:only|/\np:text after\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(blocks_from_markdown(c.text)), c.expect) << c.text;
  // Blocks made from text have no source element and ask for no layout of their own.
  for (const auto& b : blocks_from_markdown("# h\n- x")) {
    EXPECT_FALSE(b.source.has_value());
    EXPECT_EQ(b.line_spacing, 0);
    EXPECT_FALSE(b.line_override);
  }
}

TEST(MarkdownTest, BlockMarkdownReadsBackAsTheSameBlock) {
  std::vector<Block> blocks(6);
  blocks[0].kind = block_kind::Heading{2};
  blocks[0].text = "Section";
  blocks[1].kind = block_kind::Bullet{1};
  blocks[1].text = "item\nnext";
  blocks[2].kind = block_kind::Numbered{0};
  blocks[2].text = "step";
  blocks[3].kind = block_kind::Table{};
  // The second row is the widest with three cells, so the first row and the separator line are
  // filled up to three as well.
  blocks[3].rows = {{"a", "b"}, {"c|d", "e", "f"}};
  blocks[4].kind = block_kind::Other{"picture"};
  blocks[5].text = "para";
  const std::vector<std::string> expect = {"## Section", "  - item<br>next", "1. step",
                                           "| a | b |  |\n| --- | --- | --- |\n| c\\|d | e | f |", "[picture]", "para"};
  for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(block_markdown(blocks[i]), expect[i]);
  // The table and the picture are left out because they don't come back equal: the filled-up first
  // row has gained an empty cell, and "[picture]" reads as a paragraph.
  for (std::size_t i : {0u, 1u, 2u, 5u}) {
    auto back = blocks_from_markdown(block_markdown(blocks[i]));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(block_eq(back[0], blocks[i])) << expect[i];
  }
  Block empty_table;
  empty_table.kind = block_kind::Table{};
  EXPECT_EQ(block_markdown(empty_table), "");
}

}  // namespace
}  // namespace qiv::files

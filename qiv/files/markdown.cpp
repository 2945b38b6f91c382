/*
 * Turns Markdown text into a flat list of blocks, and a single block back into Markdown. The
 * reader tests each trimmed line against a fixed order of forms: table row, blank or rule,
 * heading, bullet, numbered item, then paragraph as the fallback. Only table rows carry state
 * between lines: they gather in one open block, which the next line of another form or the end of
 * the text closes.
 */
#include "qiv/files/markdown.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/core/text_replace.hpp"

namespace qiv::files {

namespace {

// Spaces may stand between the marks, but the marks must all be the same character: "* * *" is a
// rule, "-*-" is not. The caller asks this before it looks for bullets, or "* * *" would become a
// bullet with the text "* *".
bool is_rule_line(std::string_view line) {
  if (line.size() <= 2) return false;
  char mark = 0;
  std::size_t marks = 0;
  for (char c : line) {
    if (c == ' ') continue;
    if (c != '*' && c != '-' && c != '_') return false;
    if (mark && c != mark) return false;
    mark = c;
    ++marks;
  }
  return marks >= 3;
}

// One row of a table line, or none when the line makes no row.
std::optional<std::vector<std::string>> table_row(std::string_view line) {
  while (!line.empty() && line.front() == '|') line.remove_prefix(1);
  if (!line.empty() && line.back() == '|') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // An escaped pipe has to be caught before the split, so "a\|b" stays one cell holding "a|b". A
    // backslash before any other character is kept as text.
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.push_back(std::move(cell));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  cells.push_back(std::move(cell));
  bool separator = true;
  for (auto& c : cells) {
    c = replace_all(trim_unicode_whitespace(c), "<br>", "\n");
    // One cell with other text, or an empty one, is enough to keep the row as data: "| a | --- |"
    // is a row, "|---|:-:|" is not.
    separator = separator && !c.empty() && c.find_first_not_of("-: ") == std::string::npos;
  }
  if (separator) return std::nullopt;
  return cells;
}

Block text_block(BlockKind kind, std::string_view text) {
  Block b;
  b.kind = std::move(kind);
  b.text = replace_all(trim_unicode_whitespace(text), "<br>", "\n");
  return b;
}

}  // namespace

std::vector<Block> blocks_from_markdown(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Runs one step past the last character so that text without a final newline still yields its
  // last line.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<Block> blocks;
  Block table;
  bool in_table = false;
  auto end_table = [&] {
    if (in_table) blocks.push_back(std::move(table));
    in_table = false;
  };
  for (std::string_view raw : lines) {
    const std::string_view line = trim_unicode_whitespace(raw);
    // The trimmed view points into raw, so the distance between the two starts is the number of
    // bytes trimmed from the front.
    const std::size_t leading = line.empty() ? 0 : static_cast<std::size_t>(line.data() - raw.data());
    // Two leading bytes make one level, at most 8: twenty spaces give 10, which becomes 8.
    const auto level = static_cast<std::uint8_t>(std::min<std::size_t>(leading / 2, 8));
    if (!line.empty() && line.front() == '|') {
      if (!in_table) {
        table = Block{};
        table.kind = block_kind::Table{};
        in_table = true;
      }
      // A separator line adds no row but leaves the table open, so the header and the rows below
      // it end up in the same block.
      if (auto row = table_row(line)) table.rows.push_back(std::move(*row));
      continue;
    }
    end_table();
    if (line.empty() || is_rule_line(line)) continue;
    const std::size_t hashes = line.find_first_not_of('#');
    // A line of nothing but "#" gives npos, which fails the upper bound before line[hashes] is
    // read.
    if (hashes >= 1 && hashes <= 6 && hashes != std::string_view::npos && line[hashes] == ' ') {
      blocks.push_back(text_block(block_kind::Heading{static_cast<std::uint8_t>(hashes)}, line.substr(hashes + 1)));
      continue;
    }
    if (line.starts_with("- ") || line.starts_with("* ")) {
      blocks.push_back(text_block(block_kind::Bullet{level}, line.substr(2)));
      continue;
    }
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits >= 1 && digits <= 3 && digits + 1 < line.size() && (line[digits] == '.' || line[digits] == ')') &&
        line[digits + 1] == ' ') {
      blocks.push_back(text_block(block_kind::Numbered{level}, line.substr(digits + 2)));
      continue;
    }
    blocks.push_back(text_block(block_kind::Paragraph{}, line));
  }
  end_table();
  return blocks;
}

std::string block_markdown(const Block& block) {
  const std::string text = replace_all(block.text, "\n", "<br>");
  if (const auto* h = std::get_if<block_kind::Heading>(&block.kind)) return std::string(h->level, '#') + " " + text;
  if (const auto* b = std::get_if<block_kind::Bullet>(&block.kind)) {
    return std::string(2u * b->level, ' ') + "- " + text;
  }
  if (const auto* n = std::get_if<block_kind::Numbered>(&block.kind)) {
    // A block stores no item number, and the reader drops the digits it finds, so "1." serves for
    // each item.
    return std::string(2u * n->level, ' ') + "1. " + text;
  }
  if (const auto* o = std::get_if<block_kind::Other>(&block.kind)) return "[" + o->label + "]";
  if (std::holds_alternative<block_kind::Table>(block.kind)) {
    // Rows may differ in length; shorter ones are filled with blank cells up to the widest, and
    // the minimum of 1 keeps a row without cells visible as a table line.
    std::size_t width = 1;
    for (const auto& row : block.rows) width = std::max(width, row.size());
    std::string out;
    for (std::size_t r = 0; r < block.rows.size(); ++r) {
      if (r) out += '\n';
      out += "|";
      for (std::size_t c = 0; c < width; ++c) {
        const std::string cell = c < block.rows[r].size() ? block.rows[r][c] : std::string();
        out += " " + replace_all(replace_all(cell, "|", "\\|"), "\n", "<br>") + " |";
      }
      if (r == 0) {
        out += "\n|";
        for (std::size_t c = 0; c < width; ++c) out += " --- |";
      }
    }
    return out;
  }
  return text;
}

}  // namespace qiv::files

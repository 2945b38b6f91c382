// The document model: one in-memory form of spreadsheets (Workbook) and
// word-processing files (Document) that the formats fill, the edits change
// and the views render; and the parsed form of one files.edit operation.
//
// Cells are keyed (row, column), both 0-based (A1 is (0, 0)); a cell with no
// formula and an Empty value is never kept. Blocks are numbered from 1 in
// list order: the numbers files.read shows and files.edit takes.
//
//   auto at = cell_ref_parse(" $B$4 ");      // (3, 1)
//   auto r = cell_range_parse("C9:A2");       // rows 1..8, columns 0..2
//   auto x = number_text_parse("1e3");        // 1000
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::files {

namespace cell_value {
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct Number {
  double value = 0;
  friend bool operator==(const Number&, const Number&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Bool {
  bool value = false;
  friend bool operator==(const Bool&, const Bool&) = default;
};
struct Error {
  std::string text;  // "#DIV/0!" and the like
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace cell_value

using CellValue = std::variant<cell_value::Empty, cell_value::Number, cell_value::Text, cell_value::Bool,
                               cell_value::Error>;

enum class NumberFormatKind : std::uint8_t { General, Date, DateTime, Percent, Fixed, Thousands };

struct NumberFormat {
  NumberFormatKind kind = NumberFormatKind::General;
  std::uint8_t decimals = 0;  // Percent, Fixed and Thousands only
  friend bool operator==(const NumberFormat&, const NumberFormat&) = default;
};

struct Cell {
  std::optional<std::string> formula;  // without the leading "="
  CellValue value;
  NumberFormat format;
  friend bool operator==(const Cell&, const Cell&) = default;
};

using CellKey = std::pair<std::uint32_t, std::uint32_t>;  // (row, column)

struct Sheet {
  std::optional<std::uint64_t> source;  // index among the sheets as read
  std::string name;
  std::map<CellKey, Cell> cells;
  std::uint32_t rows_not_read = 0;
};

struct ChartSeries {
  std::string name;
  std::vector<std::string> categories;
  std::vector<double> values;
  std::vector<double> x_values;
};

struct Chart {
  std::string sheet;
  std::string title;
  std::string type;  // bar, column, line, area, pie, doughnut, scatter, unsupported
  bool sampled = false;
  std::vector<ChartSeries> series;
};

struct Workbook {
  std::vector<Sheet> sheets;
  std::vector<Chart> charts;
  std::vector<std::string> chart_warnings;
};

struct CellRange {
  std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
  friend bool operator==(const CellRange&, const CellRange&) = default;
};

struct SectionMargins {
  double top = 0, right = 0, bottom = 0, left = 0;
  friend bool operator==(const SectionMargins&, const SectionMargins&) = default;
};

namespace block_kind {
struct Heading {
  std::uint8_t level = 1;
  friend bool operator==(const Heading&, const Heading&) = default;
};
struct Paragraph {
  friend bool operator==(const Paragraph&, const Paragraph&) = default;
};
struct Bullet {
  std::uint8_t level = 0;
  friend bool operator==(const Bullet&, const Bullet&) = default;
};
struct Numbered {
  std::uint8_t level = 0;
  friend bool operator==(const Numbered&, const Numbered&) = default;
};
struct Table {
  friend bool operator==(const Table&, const Table&) = default;
};
struct Other {
  std::string label;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace block_kind

using BlockKind = std::variant<block_kind::Heading, block_kind::Paragraph, block_kind::Bullet, block_kind::Numbered,
                               block_kind::Table, block_kind::Other>;

struct Block {
  std::optional<std::uint64_t> source;  // the element as read; none for a block made from text
  std::string text;
  std::vector<std::vector<std::string>> rows;
  BlockKind kind = block_kind::Paragraph{};
  double line_spacing = 0, paragraph_before = 0, paragraph_after = 0, character_spacing = 0;
  bool line_override = false, before_override = false, after_override = false, character_override = false;
};

struct Document {
  std::optional<double> margin_top, margin_right, margin_bottom, margin_left;
  std::vector<SectionMargins> section_margins;
  double line_spacing = 1.15;
  double paragraph_before = 0;
  double paragraph_after = 8;
  double character_spacing = 0;
  std::vector<Block> blocks;
};

// The layout of a document that files.write or files.edit makes anew: one
// inch margins on all four sides, line spacing 1.15, 0 points before and 8
// after each paragraph, no extra character spacing.
Document new_document_layout();

struct InlineRun {
  std::string text;
  bool bold = false;
  bool italic = false;
};

struct LayoutChange {
  std::optional<double> line_spacing, paragraph_before, paragraph_after, character_spacing;
  std::optional<double> margin_top, margin_right, margin_bottom, margin_left;
  std::optional<std::vector<SectionMargins>> section_margins;
};

using Rows = std::vector<std::vector<Json>>;

namespace edit {
struct SetCells {
  std::string cell;
  Rows rows;
  std::optional<std::string> sheet;
};
struct Clear {
  std::string range;
  std::optional<std::string> sheet;
};
struct AddSheet {
  std::string name;
  Rows rows;
};
struct DeleteSheet {
  std::string name;
};
struct RenameSheet {
  std::string from;
  std::string to;
};
struct ReplaceBlock {
  std::uint64_t block = 0;
  std::string text;
};
struct InsertAfter {
  std::uint64_t after = 0;
  std::string text;
};
struct DeleteBlock {
  std::uint64_t block = 0;
};
struct Layout {
  LayoutChange change;
};
struct FindReplace {
  std::string find;
  std::string replace;
};
}  // namespace edit

using Edit = std::variant<edit::SetCells, edit::Clear, edit::AddSheet, edit::DeleteSheet, edit::RenameSheet,
                          edit::ReplaceBlock, edit::InsertAfter, edit::DeleteBlock, edit::Layout, edit::FindReplace>;

// "B4", " $b$4 " -> (3, 1); rows 1..1,048,576, columns A..XFD.
std::optional<CellKey> cell_ref_parse(std::string_view text);
// "A2:C9", "C9:A2" or a single cell.
std::optional<CellRange> cell_range_parse(std::string_view text);
// The number-text rule: 1 to 30 bytes after trimming, no leading zero before
// a digit, only digits and + - . e E, a finite decimal number.
std::optional<double> number_text_parse(std::string_view text);
// Runs as block text: emphasis as "**", "*" or "***" around the trimmed
// middle, a literal "*" written "\*", a literal "_" written "\_" unless it
// stands between letters or digits, and a literal "\" written "\\" where
// a "*", "_" or "\" follows it; inline_runs_parse reads the same runs back.
std::string text_from_runs(const std::vector<InlineRun>& runs);
// Same kind (levels and labels included), text and rows.
bool block_eq(const Block& a, const Block& b);

}  // namespace qiv::files

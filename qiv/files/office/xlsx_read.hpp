// Reading an .xlsx workbook out of its package: sheets, cells with their
// values, formulas and number formats, and, for rewriting, the raw XML the
// writer splices into.
//
//   auto package = package_open(bytes);
//   auto workbook = xlsx_read(std::move(*package), /*keep_raw=*/false);
//
// A read to show or search (keep_raw off) stops a sheet at 100,000 cells and
// then evaluates nothing; a read for rewriting is always whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/file_kinds.hpp"
#include "qiv/files/limits.hpp"
#include "qiv/files/model.hpp"
#include "qiv/files/office/package.hpp"
#include "qiv/files/office/xlsx_styles.hpp"

namespace qiv::files {

struct RawCell {
  std::string xml;  // the whole c element
  std::optional<std::string> shared_index;
  std::optional<std::uint32_t> style;
  bool stored = false;
};

struct XlsxSheet : Sheet {
  std::string source_name;
  std::string part_path;
  std::optional<std::string> raw_xml;
  std::string prefix;
  std::size_t data_start = 0;  // the sheetData start tag
  std::size_t data_end = 0;    // just past the sheetData element
  std::map<std::uint32_t, std::string> row_attrs;
  std::map<CellKey, RawCell> raw_cells;
  // Cells of shared-formula groups whose master's formula does not read:
  // they keep their cached values and no formula, and an edit must not
  // rewrite the group.
  std::set<CellKey> unreadable_shared;
};

struct SheetEntry {
  std::optional<std::size_t> sheet;  // index in sheets; none for a chart sheet
  std::string tag;
  std::string name;
};

struct XlsxWorkbook {
  Package parts;
  std::string workbook_path;
  std::vector<SheetEntry> entries;
  std::vector<XlsxSheet> sheets;
  XlsxStyles styles;
  bool date1904 = false;
};

// Fills the cells and the raw fields of one sheet from its worksheet text;
// fails with "sheet {name} has no cell data".
[[nodiscard]] std::expected<void, std::string> read_sheet_data(std::string_view text, const std::vector<std::string>& shared,
                                                               const std::vector<NumberFormat>& formats, bool date1904,
                                                               bool keep_raw, XlsxSheet& sheet);

// A decimal number, white space around it and a leading "+" allowed; finite only.
std::optional<double> finite_number_parse(std::string_view text);

// The zero-based index of the worksheet's last row from its r attribute;
// none when the last row tag has no usable r (r="0" included).
std::optional<std::uint32_t> last_row_index(std::string_view text, std::string_view prefix);

[[nodiscard]] std::expected<XlsxWorkbook, std::string> xlsx_read(Package package, bool keep_raw);

// One "{name} is a chart sheet and is not shown here." per entry without a sheet.
std::vector<std::string> chart_sheet_notes(const std::vector<SheetEntry>& entries, std::vector<std::string> notes);

// The read operation of the xlsx format: the workbook to show, search or view.
[[nodiscard]] FileResult<FileContent> xlsx_format_read(std::string_view bytes);

}  // namespace qiv::files

// Writing workbooks: an edited workbook goes back into its own package,
// where only the changed cells, the sheet list and what must follow from
// them are spliced in; a new workbook is written into a blank template.
//
//   auto bytes = xlsx_edit(file_bytes, edits);     // the changed file
//   auto fresh = xlsx_format_create(workbook);     // a new file
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/file_kinds.hpp"
#include "qiv/files/office/xlsx_read.hpp"

namespace qiv::files {

// One c element; CONCAT is written _xlfn.CONCAT, as the format has it.
std::string xlsx_cell_element(std::string_view prefix, std::uint32_t row, std::uint32_t column,
                              std::optional<std::uint32_t> style, const Cell& cell, bool date1904);
// The formula as the file stores it: functions newer than the format carry
// their _xlfn. prefix.
std::string formula_for_file(std::string_view formula);

std::optional<std::uint32_t> header_style(XlsxWorkbook& book);
// The worksheet rewritten against `read_cells`, the cells the sheet held
// before the edit.
[[nodiscard]] FileResult<std::string> rewrite_worksheet_from(const XlsxSheet& read,
                                                             const std::map<CellKey, Cell>& read_cells,
                                                             const Sheet& edited, XlsxWorkbook& book);
std::string new_worksheet_xml(const Sheet& edited, XlsxWorkbook& book);

[[nodiscard]] FileResult<std::string> xlsx_write(XlsxWorkbook& book, const std::vector<Sheet>& before,
                                                 const std::vector<Sheet>& edited);
[[nodiscard]] FileResult<std::string> xlsx_edit(std::string_view bytes, const std::vector<Edit>& edits);
[[nodiscard]] FileResult<std::string> xlsx_format_create(const FileContent& content);

// The five parts a new workbook starts from, in the order they are put.
const std::vector<PackagePart>& xlsx_template_parts();

}  // namespace qiv::files

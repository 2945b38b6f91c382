// The charts a workbook's worksheets show through their drawings: kind,
// title and series, values taken from the cells a series refers to, else
// from the values cached in the chart part. Reading charts never fails: a
// chart that cannot be found becomes a warning.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/files/limits.hpp"
#include "qiv/files/model.hpp"
#include "qiv/files/office/xlsx_read.hpp"

namespace qiv::files {

struct ChartsRead {
  std::vector<Chart> charts;
  std::vector<std::string> warnings;
};

// `sheets` are the models made from book.sheets, in the same order.
ChartsRead xlsx_chart_read(const XlsxWorkbook& book, const std::vector<Sheet>& sheets);

// The cells a reference such as 'It''s'!$A$1:$A$7 names, row by row; none
// when it names no whole, fully read range of present cells.
std::optional<std::vector<const Cell*>> sheet_range_cells(std::string_view reference, const std::vector<Sheet>& sheets);
Chart chart_parse(std::string_view xml, const std::vector<Sheet>& sheets);
// The text pieces inside t and v elements, trimmed, joined by blanks.
std::string chart_text(std::string_view xml);
std::optional<std::string_view> xml_first_element(std::string_view xml, std::string_view local);

}  // namespace qiv::files

// CSV and TSV: one-sheet workbooks in their own dialect. The separator
// (",", ";", tab or "|") is found from the content, never the extension.
#pragma once

#include <string>
#include <string_view>

#include "qiv/files/model.hpp"

namespace qiv::files {

// Reading for files.read stops after the row that brings the sheet to this
// many cells; the rest is counted in rows_not_read.
inline constexpr std::size_t kCsvCellLimit = 100'000;

char csv_detect_separator(std::string_view text);
// A sheet "Sheet1" of the fields; formula cells ("=..." unquoted or quoted)
// keep their text as value until the workbook is recalculated.
Sheet csv_parse(std::string_view text, char separator, bool limited);
std::string csv_write(const Sheet& sheet, char separator, bool crlf);

}  // namespace qiv::files

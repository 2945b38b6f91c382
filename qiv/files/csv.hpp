// CSV and TSV: one-sheet workbooks in their own dialect. The separator
// (",", ";", tab or "|") is found from the content, never the extension.
#pragma once

#include <string>
#include <string_view>

#include "qiv/files/limits.hpp"
#include "qiv/files/model.hpp"

namespace qiv::files {

char csv_detect_separator(std::string_view text);
// A sheet "Sheet1" of the fields; formula cells ("=..." unquoted or quoted)
// keep their text as value until the workbook is recalculated.
Sheet csv_parse(std::string_view text, char separator, bool limited);
std::string csv_write(const Sheet& sheet, char separator, bool crlf);

}  // namespace qiv::files

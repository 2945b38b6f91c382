// Spreadsheet helpers and the one text form of a cell value: every view,
// search, summary and writer shows a cell through these, so the same number
// reads the same everywhere.
//
// Dates are serial day numbers of the 1900 date system: day 0 is 30 December
// 1899, serial 25,569 is 1 January 1970; the fraction is the time of day.
//
//   column_letters(27)                      // "AB"
//   number_to_text(0.1 + 0.2)               // "0.3"
//   cell_value_to_text(Number{0.125}, {Percent, 1})   // "12.5%"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/files/model.hpp"

namespace qiv::files {

// Bijective base 26: 0 "A", 25 "Z", 26 "AA", 701 "ZZ", 702 "AAA".
std::string column_letters(std::uint32_t column);
// "A1"-style name of a 0-based (row, column).
std::string cell_name(std::uint32_t row, std::uint32_t column);

// "2024-01-05", "2024/1/5" (the separators may mix; the year exactly four
// bytes, month 1..12, day 1..31 running on past the month's end) -> serial.
std::optional<double> date_text_to_serial(std::string_view text);

// The `col` elements of a worksheet for columns measured in characters,
// from the 0-based column `first`: width min(60, max(8.43, m * 1.1 + 2)).
std::string column_widths_xml(const std::vector<std::uint64_t>& measures, std::uint32_t first);

struct SheetSpec {
  std::string name;
  Json rows;
};
// The sheets of a files.write input: the element's string "name" or
// "Sheet<n>" (n from 1), its "rows" as given or [].
std::vector<SheetSpec> sheet_specs_from_json(const Json& sheets);

// The plain number form: whole numbers below 10^15 as integers, others
// rounded to 10 decimals in the shortest form without exponent.
std::string number_to_text(double x);
// "YYYY-MM-DD" of a serial from 1 to 2,958,465.
std::optional<std::string> serial_to_date_text(double x);
std::string cell_value_to_text(const CellValue& value, const NumberFormat& format);

// (rows, columns): 1 + the largest row and column index of any stored cell.
std::pair<std::uint32_t, std::uint32_t> sheet_size(const Sheet& sheet);
// "A1" for a sheet without cells, else "A1:" and the last used cell's name.
std::string sheet_used_range(const Sheet& sheet);

}  // namespace qiv::files

// Rewriting the references inside formula text: following a renamed sheet,
// and moving a formula to another cell. Only the text of the references
// changes; spacing, strings and function names stay as written. A formula
// that does not tokenize comes back unchanged.
//
//   formula_rename_sheet("SUM(Data!A1:A9)", "Data", "My Data")   // "SUM('My Data'!A1:A9)"
//   formula_shift_references("B$1+$B1", 1, 1)                      // "C$1+$B2"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiv::files {

// How a sheet name is written before "!": bare when it is letters, digits
// and "_" only and reads as nothing else (not a number, a cell or R1C1
// reference, or TRUE/FALSE); otherwise between apostrophes, apostrophes
// doubled.
std::string formula_sheet_reference(std::string_view name);

std::string formula_rename_sheet(std::string_view formula, std::string_view from, std::string_view to);
std::string formula_shift_references(std::string_view formula, std::int64_t rows, std::int64_t columns);

}  // namespace qiv::files

// A report as one text for the commands' tests: each text block on a line,
// each table row as its cells followed by " | ".
#pragma once

#include <string>
#include <variant>

#include "qiv/interact/interaction/commands.hpp"

namespace qiv::interact::testing {

inline std::string report_text(const Report& report) {
  std::string out;
  for (const auto& block : report.blocks) {
    if (const auto* text = std::get_if<block::Text>(&block)) {
      out += text->text + "\n";
    } else if (const auto* table = std::get_if<block::Table>(&block)) {
      for (const auto& row : table->rows) {
        for (const auto& cell : row.cells) out += cell.text + " | ";
        out += "\n";
      }
    }
  }
  return out;
}

}  // namespace qiv::interact::testing

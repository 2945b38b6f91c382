/*
 * Builds a report by appending blocks, so the order of calls is the order on the page. Fields and
 * actions gather into groups, while the other calls start a block each time. The end of the file
 * defines the record code for the types whose forms the header declares out of line.
 */
#include "qiv/interact/interaction/commands.hpp"

#include "qiv/core/record_define.hpp"

namespace qiv::interact {

void Report::add_heading(std::string text) { blocks.emplace_back(block::Heading{std::move(text)}); }

void Report::add_text(std::string text, Tone tone) { blocks.emplace_back(block::Text{std::move(text), tone}); }

void Report::add_field(std::string label, std::string value, Tone tone) {
  Field field{std::move(label), std::move(value), tone};
  if (!blocks.empty()) {
    // Only the last block is looked at: field, field, text, field gives three blocks, with two
    // fields in the first.
    if (auto* group = std::get_if<block::Fields>(&blocks.back())) {
      group->fields.push_back(std::move(field));
      return;
    }
  }
  blocks.emplace_back(block::Fields{{std::move(field)}});
}

void Report::add_action(std::string label, std::string command) {
  Action action{std::move(label), std::move(command)};
  if (!blocks.empty()) {
    // Grouped like fields, so any other block in between starts a new row of actions.
    if (auto* group = std::get_if<block::Actions>(&blocks.back())) {
      group->actions.push_back(std::move(action));
      return;
    }
  }
  blocks.emplace_back(block::Actions{{std::move(action)}});
}

void Report::add_code(std::string text) { blocks.emplace_back(block::Code{std::move(text)}); }

void Report::add_meter(std::string label, std::uint64_t used, std::uint64_t total) {
  blocks.emplace_back(block::Meter{std::move(label), used, total});
}

void Report::add_table(std::vector<Column> columns, std::vector<Row> rows) {
  blocks.emplace_back(block::Table{std::move(columns), std::move(rows)});
}

void Report::append_blocks(std::vector<Block> more) {
  for (auto& b : more) blocks.push_back(std::move(b));
}

}  // namespace qiv::interact

// These four must match the QIV_RECORD_OUT_OF_LINE lines in commands.hpp.
QIV_RECORD_DEFINE(qiv::interact::Block);
QIV_RECORD_DEFINE(qiv::interact::Report);
QIV_RECORD_DEFINE(qiv::interact::Effect);
QIV_RECORD_DEFINE(qiv::interact::Reply);

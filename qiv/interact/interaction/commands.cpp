#include "qiv/interact/interaction/commands.hpp"

#include "qiv/core/record_define.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/interact/interaction/labels.hpp"
#include "qiv/interact/interaction/plugin_command.hpp"
#include "qiv/interact/interaction/processes_command.hpp"
#include "qiv/interact/interaction/skills_command.hpp"

namespace qiv::interact {

void Report::add_heading(std::string text) { blocks.emplace_back(block::Heading{std::move(text)}); }

void Report::add_text(std::string text, Tone tone) { blocks.emplace_back(block::Text{std::move(text), tone}); }

void Report::add_field(std::string label, std::string value, Tone tone) {
  Field field{std::move(label), std::move(value), tone};
  if (!blocks.empty()) {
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

// The views cut texts by the same rule as the action labels.
std::string clip_text(std::string_view text, std::size_t n) { return shorten(text, n); }

namespace {

// A built-in command whose behaviour lives elsewhere and has not been built:
// it describes itself from its table row and refuses to run.
class PendingCommand final : public ChatCommand {
 public:
  explicit PendingCommand(const BuiltinCommandRow& row) : row_(row) {}
  std::string name() const override { return std::string(row_.name); }
  std::string summary() const override { return std::string(row_.summary); }
  std::string usage() const override { return std::string(row_.usage); }
  std::vector<std::string> aliases() const override { return {row_.aliases.begin(), row_.aliases.end()}; }
  std::expected<Reply, std::string> run(Interaction&, std::string_view, std::stop_token) const override {
    return std::unexpected("`/" + std::string(row_.name) + "` is not built yet");
  }

 private:
  const BuiltinCommandRow& row_;
};

std::vector<SharedCommand> commands_of(const std::vector<BuiltinCommandRow>& rows) {
  std::vector<SharedCommand> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (const CommandBody body = builtin_command_body(row.name)) {
      out.push_back(body_command(row, body));
    } else if (row.name == "processes") {
      out.push_back(processes_command(row));
    } else if (row.name == "plugin") {
      out.push_back(plugin_command(row));
    } else if (row.name == "skills") {
      out.push_back(skills_command(row));
    } else {
      out.push_back(std::make_shared<PendingCommand>(row));
    }
  }
  return out;
}

}  // namespace

std::vector<SharedCommand> builtin_session_commands() { return commands_of(builtin_session_rows()); }

std::vector<SharedCommand> builtin_orchestration_commands() { return commands_of(builtin_orchestration_rows()); }

}  // namespace qiv::interact

QIV_RECORD_DEFINE(qiv::interact::Block);
QIV_RECORD_DEFINE(qiv::interact::Report);
QIV_RECORD_DEFINE(qiv::interact::Effect);
QIV_RECORD_DEFINE(qiv::interact::Reply);

/*
 * Turns the rows of the built-in command table into command objects. Each row's name is looked up
 * in a table of function pointers; a match is wrapped in one generic command that takes its texts
 * from the row and its behaviour from the pointer. Five names have no pointer and go to factories
 * of their own instead. A row that neither route covers is fatal while the list is being built, so
 * table and bodies have to change together.
 */
#include "qiv/interact/commands/builtin.hpp"

#include <utility>

#include "qiv/core/error.hpp"
#include "qiv/interact/commands/connect_commands.hpp"
#include "qiv/interact/interaction/plugin_command.hpp"
#include "qiv/interact/interaction/processes_command.hpp"
#include "qiv/interact/interaction/skills_command.hpp"

namespace qiv::interact {

namespace {

// Holds its row by reference, so the row must outlive every command made from it. The body is
// called unchecked and must not be null; commands_of tests it first.
class BodyCommand final : public ChatCommand {
 public:
  BodyCommand(const BuiltinCommandRow& row, CommandBody body) : row_(row), body_(body) {}
  std::string name() const override { return std::string(row_.name); }
  std::string summary() const override { return std::string(row_.summary); }
  std::string usage() const override { return std::string(row_.usage); }
  std::vector<std::string> aliases() const override { return {row_.aliases.begin(), row_.aliases.end()}; }
  std::expected<Reply, std::string> run(Interaction& session, std::string_view args,
                                        std::stop_token stop) const override {
    return body_(session, args, std::move(stop));
  }

 private:
  const BuiltinCommandRow& row_;
  CommandBody body_;
};

// The order here has no effect, since lookup is by name and the lists follow the rows. These 28
// entries and the five names handled in commands_of cover the 27 session and 6 orchestration rows.
constexpr std::pair<std::string_view, CommandBody> kBodies[] = {
    {"help", help_command},     {"status", status_command}, {"config", config_command},
    {"usage", usage_command},   {"state", state_command},   {"tools", tools_command},
    {"trace", trace_command},   {"grants", grants_command}, {"context", context_command},
    {"clear", clear_command},   {"agents", agents_command}, {"agent", agent_command},
    {"task", task_command},     {"schedules", schedules_command}, {"board", board_command},
    {"new", new_command},       {"resume", resume_command},
    {"sessions", sessions_command}, {"history", history_command}, {"rename", rename_command},
    {"project", project_command}, {"folder", folder_command}, {"model", model_command},
    {"debug", debug_command},   {"exit", exit_command},     {"memory", memory_command},
    {"compact", compact_command}, {"waiting", waiting_command},
};

std::vector<SharedCommand> commands_of(const std::vector<BuiltinCommandRow>& rows) {
  std::vector<SharedCommand> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A null pointer reads as false and moves on to the named factories. A name present in kBodies
    // wins, so adding one of those five there would bypass its factory.
    if (const CommandBody body = builtin_command_body(row.name)) {
      out.push_back(body_command(row, body));
    } else if (row.name == "processes") {
      out.push_back(processes_command(row));
    } else if (row.name == "plugin") {
      out.push_back(plugin_command(row));
    } else if (row.name == "skills") {
      out.push_back(skills_command(row));
    } else if (row.name == "connect") {
      out.push_back(connect_command(row));
    } else if (row.name == "disconnect") {
      out.push_back(disconnect_command(row));
    } else {
      // The table and the bodies are one module's: a row without a body is
      // a fault of this build, never something a person can reach.
      qiv::fatal("the built-in command `/" + std::string(row.name) + "` has no body");
    }
  }
  return out;
}

}  // namespace

// Matches the exact primary name, with no slash and no aliases; null, as for "processes", tells
// the caller that the command is built another way.
CommandBody builtin_command_body(std::string_view name) {
  for (const auto& [known, body] : kBodies) {
    if (known == name) return body;
  }
  return nullptr;
}

SharedCommand body_command(const BuiltinCommandRow& row, CommandBody body) {
  return std::make_shared<BodyCommand>(row, body);
}

std::vector<SharedCommand> builtin_session_commands() { return commands_of(builtin_session_rows()); }

std::vector<SharedCommand> builtin_orchestration_commands() { return commands_of(builtin_orchestration_rows()); }

// Each call builds new command objects, so two callers do not share the lists.
BuiltinCommands builtin_commands() { return {builtin_session_commands(), builtin_orchestration_commands()}; }

Reply reply_of(Report report) { return Reply{std::move(report), std::nullopt}; }

Reply one_text(std::string text, Tone tone) {
  Reply reply;
  reply.report.add_text(std::move(text), tone);
  return reply;
}

}  // namespace qiv::interact

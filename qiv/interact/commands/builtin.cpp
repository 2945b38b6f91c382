#include "qiv/interact/commands/builtin.hpp"

#include <utility>

namespace qiv::interact {

namespace {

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

}  // namespace

CommandBody builtin_command_body(std::string_view name) {
  for (const auto& [known, body] : kBodies) {
    if (known == name) return body;
  }
  return nullptr;
}

SharedCommand body_command(const BuiltinCommandRow& row, CommandBody body) {
  return std::make_shared<BodyCommand>(row, body);
}

}  // namespace qiv::interact

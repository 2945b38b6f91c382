#include "qiv/model/backends/cli_tools.hpp"

#include <string>
#include <vector>

#include "qiv/os/process.hpp"
#include "qiv/os/program_search.hpp"

namespace qiv::model {

std::optional<std::filesystem::path> cli_tool_locate(CliTool tool, const Environment& env) {
  const std::string_view name = cli_tool_name(tool);
  if (auto given = env.text(tool == CliTool::claude ? "QIV_CLAUDE_BIN" : "QIV_CODEX_BIN")) {
    if (given->find('/') == std::string::npos) *given = "./" + *given;
    return os::find_program(*given);
  }
  std::vector<std::filesystem::path> extra;
  if (const auto home = env.text("HOME"); home && !home->empty()) extra.push_back(std::filesystem::path(*home) / ".claude/local");
  return os::find_program_with_folders(name, extra, [&env](std::string_view variable) { return env.text(variable); });
}

std::string_view cli_tool_label(CliTool tool) {
  return tool == CliTool::claude ? "Claude subscription" : "ChatGPT subscription (Codex)";
}

std::string_view cli_install_command(CliTool tool) {
  return tool == CliTool::claude ? "npm install -g @anthropic-ai/claude-code" : "npm install -g @openai/codex";
}

std::string_view cli_sign_in_command(CliTool tool) {
  return tool == CliTool::claude ? "claude auth login" : "codex login";
}

}  // namespace qiv::model

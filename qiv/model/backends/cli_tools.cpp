#include "qiv/model/backends/cli_tools.hpp"

#include "qiv/os/process.hpp"

namespace qiv::model {

std::optional<std::filesystem::path> cli_tool_locate(CliTool tool, const Environment& env) {
  const std::string_view name = cli_tool_name(tool);
  if (auto given = env.text(tool == CliTool::claude ? "QIV_CLAUDE_BIN" : "QIV_CODEX_BIN")) {
    if (given->find('/') == std::string::npos) *given = "./" + *given;
    return os::find_program(*given);
  }
  std::string search = env.text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  if (auto home = env.text("HOME"); home && !home->empty()) {
    search += ":" + *home + "/.claude/local:" + *home + "/.local/bin";
  }
  return os::find_program(name, search);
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

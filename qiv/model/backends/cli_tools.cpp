#include "qiv/model/backends/cli_tools.hpp"

#include <fstream>
#include <string>

#include "qiv/os/process.hpp"

namespace qiv::model {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// npm's global prefix, whose "bin" holds what `npm install -g` put there:
// its variable, else the "prefix" line of the user's .npmrc.
std::optional<std::string> npm_prefix(const Environment& env, const std::string& home) {
  for (const char* variable : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto value = env.text(variable); value && !trimmed(*value).empty()) return std::string(trimmed(*value));
  }
  if (home.empty()) return std::nullopt;
  std::ifstream npmrc(std::filesystem::path(home) / ".npmrc");
  for (std::string line; std::getline(npmrc, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || trimmed(std::string_view(line).substr(0, equals)) != "prefix") continue;
    std::string value(trimmed(std::string_view(line).substr(equals + 1)));
    if (value.starts_with("~/")) value = home + value.substr(1);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> cli_tool_locate(CliTool tool, const Environment& env) {
  const std::string_view name = cli_tool_name(tool);
  if (auto given = env.text(tool == CliTool::claude ? "QIV_CLAUDE_BIN" : "QIV_CODEX_BIN")) {
    if (given->find('/') == std::string::npos) *given = "./" + *given;
    return os::find_program(*given);
  }
  std::string search = env.text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  const auto home = env.text("HOME");
  if (home && !home->empty()) {
    for (const char* folder : {"/.claude/local", "/.local/bin", "/.bun/bin", "/.cargo/bin"}) search += ":" + *home + folder;
  }
  if (auto prefix = npm_prefix(env, home.value_or(""))) search += ":" + *prefix + "/bin";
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

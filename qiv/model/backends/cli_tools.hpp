// Where the command-line model tools (claude, codex) are found on this
// computer.
//
//   auto claude = cli_tool_locate(CliTool::claude);   // path, or none
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "qiv/model/accounts.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

// The path in QIV_CLAUDE_BIN / QIV_CODEX_BIN when that is set (none when it
// names nothing executable); else the program "claude" / "codex" on PATH,
// then in ~/.claude/local, then in the folders of os::find_program_with_folders
// (~/.local/bin, where the installs put them, npm's global prefix, ...).
std::optional<std::filesystem::path> cli_tool_locate(CliTool tool, const Environment& env = process_environment());

// "Claude subscription", "ChatGPT subscription (Codex)".
std::string_view cli_tool_label(CliTool tool);
// The commands a person can run: "npm install -g @anthropic-ai/claude-code",
// "claude auth login"; "npm install -g @openai/codex", "codex login".
std::string_view cli_install_command(CliTool tool);
std::string_view cli_sign_in_command(CliTool tool);

}  // namespace qiv::model

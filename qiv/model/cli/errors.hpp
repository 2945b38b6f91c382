// Finding the command-line tools, their child commands, and turning what
// went wrong into texts a person can act on: install the tool, sign in, wait
// for a usage limit, pick another model.
//
//   auto path = QIV_TRY(cli_tool_path(CliTool::codex));   // or "not installed"
//   os::Command command = cli_tool_command(path);         // its folder first on PATH
//   ... the run fails with text ...
//   return std::unexpected(cli_run_error(CliTool::codex, text, reset_at, now_s));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/model/usage_table.hpp"
#include "qiv/os/process.hpp"

namespace qiv::model::cli {

// The tool's executable, or "missing credential: the claude CLI is not
// installed (npm install -g @anthropic-ai/claude-code)".
[[nodiscard]] std::expected<std::filesystem::path, ModelError> cli_tool_path(CliTool tool,
                                                                             const Environment& env = process_environment());

// A command for the program whose PATH puts the program's own folder first
// (the npm launchers find their node beside them), and which keeps the
// keys and tokens of the program's environment that other children are kept
// from (not the program's own QIV_ secrets): the tool signs in with them.
os::Command cli_tool_command(const std::filesystem::path& program, const Environment& env = process_environment());

// "{text}. Sign in with `{sign-in command}`" when the text speaks of signing
// in; else the text.
std::string cli_sign_in_hint(CliTool tool, std::string_view text);

// A usage limit ("usage limit", "limit reached"; "message|reset seconds"
// carries its own reset time, else `reset_at`) becomes "{label}: {message}.
// It resets in {left}. Use another model meanwhile (/model)."; rate limits
// and overload (429, 529) are Overloaded; anything else a provider error.
// `now_s`: the wall clock in seconds since the Unix epoch.
ModelError cli_limit_error(CliTool tool, std::string_view text, std::optional<std::uint64_t> reset_at,
                           std::uint64_t now_s);

// The error of a failed run: the sign-in hint, then the limit classification.
ModelError cli_run_error(CliTool tool, std::string_view text, std::optional<std::uint64_t> reset_at,
                         std::uint64_t now_s);

// "1 min", "under a minute", "1 h 1 min", "2 h": the time left until a reset.
std::string cli_reset_wait_text(std::uint64_t seconds_left);

// "could not start: {the system's text}".
std::string start_failure_text(const os::ProcessError& error);
// "{tool} error: could not start: {the system's text}".
ModelError cli_start_error(CliTool tool, const os::ProcessError& error);
// "cli error: {text}": the host's own files and processes.
ModelError cli_io_error(std::string_view text);

// Trimmed, and past 300 characters cut to 300 and "…".
std::string cli_error_detail(std::string_view text);

// The "rate_limit_info" of a `claude` "rate_limit_event": the windows of
// "unifiedWindows" (shortest first), or none without that object.
std::optional<SubscriptionUsage> claude_rate_limits_read(const Json& info, std::uint64_t now_ms);

}  // namespace qiv::model::cli

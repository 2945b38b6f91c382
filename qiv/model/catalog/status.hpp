// The sign-in state of the command-line tools, from each tool's own status
// command ("claude auth status", "codex login status"), for the tool's
// default home or for one model account's isolated home.
//
//   CliState claude = cli_status_check(CliTool::claude, std::nullopt, stop);
//   Backend row = cli_provider_descriptor(claude, std::nullopt, builtin_cli_options(CliTool::claude));
//
// Nothing fails: every trouble is the state's detail ("not installed (...)",
// "status check timed out", ...). Nothing is cached either: each check runs
// the tool again, with null input, both outputs drained, and its whole
// process group ended on a time-out or a stop (released after a normal
// exit, so what the tool leaves behind keeps running).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/model_rows.hpp"
#include "qiv/model/backends/provider_rows.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

struct CliStatusOptions {
  const Environment* env = nullptr;  // the process environment
  std::chrono::milliseconds limit = kCliStatusTimeout;
};

// What the status command printed (standard output followed by standard
// error): (signed in, detail). Claude: one JSON document whose "loggedIn" is
// true, detail "authMethod" or "signed in". Codex: the first non-blank line,
// signed in when the exit was clean and it begins with "logged in" (any
// case), detail the text after the first " using " up to the next one.
std::pair<bool, std::string> cli_status_output_read(CliTool tool, bool exited_cleanly, std::string_view text);

CliState cli_status_check(CliTool tool, const std::optional<ModelAccount>& account, std::stop_token stop,
                          const CliStatusOptions& options = {});

// Claude "sonnet", "opus", "fable" with the five efforts; Codex "default".
std::vector<ModelOption> builtin_cli_options(CliTool tool);

}  // namespace qiv::model

// Whether the `claude` and `codex` tools are signed in with a subscription,
// asked of the tools themselves (`claude auth status`, `codex login status`)
// under tight limits, with a cache of 5 s and one status command at a time
// for the connections listing.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/signin/state.hpp"

namespace qiv::connect {

struct StatusRunOutput {
  std::string out{};
  std::string err{};
  bool success = false;  // exit code 0
};

enum class StatusRunError {
  start_failed,  // the tool could not be started
  not_stopped,   // the tool, or something it started, could not be stopped
  no_result,     // time limit, output cap, a failed exit query or output still arriving; the tool was stopped
};

// The tool's status command line: "auth status" / "login status".
std::vector<std::string> sign_in_status_args(CliTool tool);

// Runs `program` with `args` as a status child: at most settings.status_limit,
// 65,536 bytes of output, and settings.status_collect for the output still
// under way after the exit.
[[nodiscard]] std::expected<StatusRunOutput, StatusRunError> sign_in_status_run(const std::filesystem::path& program,
                                                                               std::vector<std::string> args,
                                                                               const SignInSettings& settings,
                                                                               std::stop_token stop = {});

// Never authorizing.
SignInStatus claude_status_classify(bool success, std::string_view out, const SignInSettings& settings);
SignInStatus codex_status_classify(bool success, std::string_view err);

// Locates the tool and runs its status command; reads and writes no cache
// and takes no permit. A child that could not be stopped sets
// status_child_stuck.
SignInStatus sign_in_status_check(AuthorizationState& state, CliTool tool, std::stop_token stop = {});

// The status of the listing: unavailable once a status child stuck or while
// the active attempt's child is not stopped, authorizing while an attempt of
// this tool is active, a cache entry younger than settings.status_fresh,
// else a check under status_permit whose answer is cached. Only a stop
// waiting for the permit answers unavailable uncached.
SignInStatus sign_in_status_cached(AuthorizationState& state, CliTool tool, std::stop_token stop = {});

}  // namespace qiv::connect

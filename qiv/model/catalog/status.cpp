/*
 * Runs a tool's own status command as a child process and turns its exit and output into a
 * CliState. cli_status_check works in stages (provider, program, account home, start, drain,
 * wait), and each stage that fails writes its detail and returns the state as filled so far. Only
 * a run that ends by itself reaches cli_status_output_read, which picks the reader for the tool.
 * The order shows in the result: installed turns true once the program is found, so a failure
 * before that reports it as false.
 */
#include "qiv/model/catalog/status.hpp"

#include <algorithm>

#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/backends/cli_tools.hpp"
#include "qiv/model/cli/command_lines.hpp"
#include "qiv/model/cli/errors.hpp"
#include "qiv/model/cli/model_spec.hpp"
#include "qiv/os/process.hpp"

namespace qiv::model {

namespace {

constexpr std::string_view kStartFailure = "Could not check this account. Try again.";

// The whole text has to parse as one JSON object, so a warning line after the document makes the
// answer "not signed in".
std::pair<bool, std::string> claude_output_read(std::string_view text) {
  auto parsed = parse_json(trim_unicode_whitespace(text));
  if (!parsed || !parsed->is_object()) return {false, "not signed in"};
  const auto logged_in = parsed->find("loggedIn");
  // Only the boolean true counts; the string "true" is refused like a missing key.
  if (logged_in == parsed->end() || !logged_in->is_boolean() || !logged_in->get<bool>()) return {false, "not signed in"};
  const auto method = parsed->find("authMethod");
  if (method != parsed->end() && method->is_string()) return {true, method->get<std::string>()};
  return {true, "signed in"};
}

// With "Logged in using a using b" the first " using " is at 9, the rest is "a using b", and the
// cut at the next one leaves "a".
std::pair<bool, std::string> codex_output_read(bool exited_cleanly, std::string_view text) {
  std::string_view line;
  for (const auto piece : split_lines(text)) {
    const auto trimmed = trim_unicode_whitespace(piece);
    if (!trimmed.empty()) {
      line = trimmed;
      break;
    }
  }
  // Text with no non-blank line leaves the line empty, which fails this prefix test too.
  if (!exited_cleanly || !to_lower_full(line).starts_with("logged in")) return {false, "not signed in"};
  constexpr std::string_view kUsing = " using ";
  const auto first = line.find(kUsing);
  // The line was trimmed, so "Logged in using " has lost its last space and lands here as "signed
  // in".
  if (first == std::string_view::npos) return {true, "signed in"};
  const auto rest = line.substr(first + kUsing.size());
  return {true, std::string(rest.substr(0, rest.find(kUsing)))};
}

// Keeps the first kCliStatusOutputCap bytes of one output, lines joined by
// line feeds as they were printed.
struct CappedText {
  std::string text;
  void add(std::string_view line) {
    // Lines past the cap are dropped but still read, so a talkative tool is not held up by a full
    // pipe.
    if (text.size() >= kCliStatusOutputCap) return;
    text.append(line.substr(0, kCliStatusOutputCap - text.size()));
    if (text.size() < kCliStatusOutputCap) text.push_back('\n');
  }
};

}  // namespace

std::pair<bool, std::string> cli_status_output_read(CliTool tool, bool exited_cleanly, std::string_view text) {
  // The exit code matters for Codex alone; Claude is judged by its document even after a failing
  // exit.
  return tool == CliTool::claude ? claude_output_read(text) : codex_output_read(exited_cleanly, text);
}

CliState cli_status_check(CliTool tool, const std::optional<ModelAccount>& account, std::stop_token stop,
                          const CliStatusOptions& options) {
  const Environment& env = options.env ? *options.env : process_environment();
  CliState state{.tool = tool};
  // Counted for the whole check whether or not it succeeds: a refused count
  // changes nothing in what the check finds.
  std::optional<std::expected<AccountUse, ModelError>> use;
  // Held until the function returns, so each early return below gives the count back.
  if (account) use.emplace(account_use_begin_exact(*account));
  if (account && account->provider != cli_tool_name(tool)) {
    state.detail = "This account belongs to another provider.";
    return state;
  }
  const auto program = cli_tool_locate(tool, env);
  if (!program) {
    state.detail = "not installed (" + std::string(cli_install_command(tool)) + ")";
    return state;
  }
  state.installed = true;
  os::Command command = cli::cli_tool_command(*program, env);
  if (account) {
    if (auto applied = cli::cli_account_environment(command, *account); !applied) {
      state.detail = applied.error().message;
      return state;
    }
  }
  command.args = tool == CliTool::claude ? std::vector<std::string>{"auth", "status"}
                                         : std::vector<std::string>{"login", "status"};
  command.stdin_mode = os::Stdio::null;
  auto child = os::Child::start(command);
  if (!child) {
    state.detail = std::string(kStartFailure);
    return state;
  }
  // One deadline covers both the reading and the wait, so the two together stay within the limit.
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  CappedText out;
  CappedText err;
  auto drained = child->read_lines(
      [&](os::OutputStream stream, std::string_view line) { (stream == os::OutputStream::out ? out : err).add(line); },
      stop, deadline);
  // A failed read skips the wait and carries its error into status, so one branch below handles
  // both.
  auto status = drained ? child->wait(stop, deadline) : std::expected<os::ExitStatus, os::ProcessError>(
                                                            std::unexpected(std::move(drained.error())));
  if (!status) {
    const auto kind = status.error().kind;
    if (kind == os::ProcessErrorKind::Deadline) {
      state.detail = "status check timed out";
    } else if (kind == os::ProcessErrorKind::Stopped) {
      state.detail = "stopped";
    } else {
      state.detail = "could not run " + std::string(cli_tool_name(tool)) + ": " + status.error().message;
    }
    child->end_group();
    return state;
  }
  child->release_group();
  // Standard output comes first: text on standard error spoils Claude's document, while Codex's
  // line is found there when standard output is blank.
  std::tie(state.signed_in, state.detail) = cli_status_output_read(tool, status->success(), out.text + err.text);
  if (tool == CliTool::claude && state.signed_in) {
    // The email is read from standard output alone, so a document printed on standard error signs
    // in without an identity.
    if (auto parsed = parse_json(out.text); parsed && parsed->is_object()) {
      if (const auto email = parsed->find("email"); email != parsed->end() && email->is_string()) {
        state.identity = email->get<std::string>();
      }
    }
  }
  return state;
}

std::vector<ModelOption> builtin_cli_options(CliTool tool) {
  // Stays empty for Codex, whose one option then offers no efforts.
  std::vector<std::string> efforts;
  if (tool == CliTool::claude) {
    for (const auto effort : cli::cli_efforts(tool)) efforts.emplace_back(effort);
  }
  const std::vector<std::string_view> ids = tool == CliTool::claude
                                                ? std::vector<std::string_view>{"sonnet", "opus", "fable"}
                                                : std::vector<std::string_view>{"default"};
  std::vector<ModelOption> options;
  for (const auto id : ids) {
    options.push_back(ModelOption{.id = std::string(id), .label = cli::cli_model_display_name(tool, id), .efforts = efforts});
  }
  return options;
}

}  // namespace qiv::model

#include "qiv/connect/signin/run.hpp"

#include "qiv/connect/limits.hpp"
#include "qiv/connect/signin/child.hpp"
#include "qiv/connect/signin/finders.hpp"
#include "qiv/connect/signin/status.hpp"
#include "qiv/model/backends/cli_tools.hpp"

namespace qiv::connect {
namespace {

// Publishes the prompt while the attempt is still starting; false when it
// has moved on (or is gone), so the prompt is dropped.
bool publish(AuthorizationState& state, const std::string& id, AttemptState prompt) {
  auto records = state.lock();
  const auto found = records->attempts.find(id);
  if (found == records->attempts.end() || found->second.state.phase != AttemptPhase::starting) return false;
  found->second.state = std::move(prompt);
  found->second.waiters->fire();
  return true;
}

}  // namespace

void subscription_sign_in_run(AuthorizationState& state, const std::string& attempt_id, CliTool tool,
                              ReplyReceiver<std::string> code, ReplyReceiver<Unit> cancel, std::stop_token stop) {
  const auto& settings = state.settings();
  const auto& clock = *settings.clock;
  const auto program =
      model::cli_tool_locate(tool, settings.env ? *settings.env : model::process_environment());
  if (!program) return attempt_finish(state, attempt_id, AttemptPhase::failed, true);
  const bool claude = tool == CliTool::claude;
  auto command = sign_in_command(*program, claude ? std::vector<std::string>{"auth", "login", "--claudeai"}
                                                  : std::vector<std::string>{"login", "--device-auth"});
  command.stdin_mode = claude ? os::Stdio::pipe : os::Stdio::null;
  auto started = SignInChild::start(std::move(command), settings.group_empty);
  if (!started) return attempt_finish(state, attempt_id, AttemptPhase::failed, true);
  SignInChild& child = *started;
  const auto started_at = clock.now();
  const auto deadline = later(started_at, settings.attempt_lifetime);
  const auto prompt_due = later(started_at, settings.prompt_limit);
  std::string output;
  bool published = false;
  bool code_written = false;
  auto end = [&](AttemptPhase phase) { attempt_finish(state, attempt_id, phase, child.stop()); };

  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    if (cancel.ready() || stop.stop_requested()) return end(AttemptPhase::cancelled);
    if (claude && published && !code_written && code.ready()) {
      const auto pasted = code.recv({});
      if (!pasted) return end(AttemptPhase::cancelled);
      if (!child.write_input(*pasted) || !child.write_input("\n")) return end(AttemptPhase::failed);
      child.close_input();
      code_written = true;
    }
    // Output until the tick; the stop wakes it at once, a cancel or a code
    // at the latest at the tick.
    for (auto& chunk : child.read(next_tick, stop)) {
      if (output.size() + chunk.bytes.size() > kSignInOutputBytes) return end(AttemptPhase::failed);
      output.append(chunk.bytes);
      if (published) continue;
      if (claude) {
        if (auto address = claude_authorize_url_find(output, settings)) {
          published = publish(state, attempt_id, {.phase = AttemptPhase::waiting_for_code, .address = std::move(*address)});
        }
      } else if (auto prompt = codex_device_prompt_find(output, settings)) {
        published = publish(state, attempt_id,
                            {.phase = AttemptPhase::waiting_for_browser,
                             .address = std::move(prompt->first),
                             .code = std::move(prompt->second)});
      }
    }
    if (std::chrono::steady_clock::now() < next_tick) continue;
    next_tick = std::chrono::steady_clock::now() + kSignInTick;

    const auto now = clock.now();
    if (now >= deadline) return end(AttemptPhase::expired);
    if (!published && now >= prompt_due) return end(AttemptPhase::failed);
    const auto exited = child.exited();
    if (!exited) return end(AttemptPhase::failed);
    if (!*exited) continue;
    const bool clean = child.stop();
    const bool step_done = claude ? code_written : published;
    if (!clean || **exited != 0 || !step_done) return attempt_finish(state, attempt_id, AttemptPhase::failed, clean);
    break;
  }

  // The final word is the tool's own status.
  const auto status = sign_in_status_check(state, tool, stop);
  {
    auto records = state.lock();
    records->status_cache[tool] = StatusCacheEntry{
        state.now(), status == SignInStatus::ready ? SignInStatus::ready : SignInStatus::needs_authorization};
  }
  attempt_finish(state, attempt_id, status == SignInStatus::ready ? AttemptPhase::ready : AttemptPhase::failed, true);
}

}  // namespace qiv::connect

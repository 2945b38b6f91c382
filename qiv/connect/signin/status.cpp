/*
 * Asks a tool for its sign-in status by running its status command, and sorts the answer into a
 * SignInStatus. A listing goes through sign_in_status_cached, which first tries the records and
 * the cache, then takes the status permit, looks at the cache again and only then runs a check.
 * The check locates the program, collects its output under a time and size limit, and hands
 * standard output to the claude classifier or standard error to the codex one. The lock is taken
 * only for short lookups and writes, never while the tool runs.
 */
#include "qiv/connect/signin/status.hpp"

#include <limits>

#include "qiv/connect/limits.hpp"
#include "qiv/connect/signin/child.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/model/backends/cli_tools.hpp"

namespace qiv::connect {
namespace {

const model::Environment& environment_of(const SignInSettings& settings) {
  return settings.env ? *settings.env : model::process_environment();
}

// One total covers both streams, so a tool cannot get twice the cap by splitting its output.
struct StatusBuffers {
  std::string out;
  std::string err;
  std::size_t total = 0;
  // False once the output is over the cap.
  bool add(SignInChunk& chunk) {
    // Sticks at the largest value instead of wrapping, so a huge sum still fails the cap test
    // below. With the cap of 65,536, a total of 60,000 and a chunk of 6,000 give 66,000: the chunk
    // is dropped and the answer is false. Exactly 65,536 still passes.
    total = chunk.bytes.size() > std::numeric_limits<std::size_t>::max() - total ? std::numeric_limits<std::size_t>::max()
                                                                                 : total + chunk.bytes.size();
    if (total > kStatusOutputBytes) return false;
    (chunk.stream == os::OutputStream::out ? out : err).append(chunk.bytes);
    return true;
  }
};

}  // namespace

std::vector<std::string> sign_in_status_args(CliTool tool) {
  if (tool == CliTool::claude) return {"auth", "status"};
  return {"login", "status"};
}

std::expected<StatusRunOutput, StatusRunError> sign_in_status_run(const std::filesystem::path& program,
                                                                 std::vector<std::string> args,
                                                                 const SignInSettings& settings, std::stop_token stop) {
  auto child = SignInChild::start(sign_in_command(program, std::move(args)), settings.group_empty);
  if (!child) return std::unexpected(StatusRunError::start_failed);
  const auto& clock = *settings.clock;
  const auto deadline = later(clock.now(), settings.status_limit);
  StatusBuffers buffers;
  // Stops the child before reporting, because the error depends on how the stop went: no_result
  // promises that nothing is left running.
  auto failed = [&] { return std::unexpected(child->stop() ? StatusRunError::no_result : StatusRunError::not_stopped); };
  // Starting at the present moment lets the first pass go straight on to the exit check instead of
  // waiting a tick.
  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    for (auto& chunk : child->read(next_tick, stop)) {
      if (!buffers.add(chunk)) return failed();
    }
    // A read can come back before the tick, so this goes back for more output and keeps the exit
    // query to once a tick. A requested stop gets through at once.
    if (std::chrono::steady_clock::now() < next_tick && !stop.stop_requested()) continue;
    next_tick = std::chrono::steady_clock::now() + kSignInTick;
    // Tested before the exit, so a tool seen to have exited only after the deadline still counts
    // as failed. The deadline follows the injected clock, the ticks the real one.
    if (stop.stop_requested() || clock.now() >= deadline) return failed();
    const auto exited = child->exited();
    // Two layers: an empty outer value means the query failed, an empty inner one that the tool
    // still runs, and otherwise the exit code is inside.
    if (!exited) return failed();
    if (!*exited) continue;
    const int code = **exited;
    // Needed even after the exit, since something the tool started may live on.
    if (!child->stop()) return std::unexpected(StatusRunError::not_stopped);
    // What the readers still hold, for a short while.
    const auto collect_until = std::chrono::steady_clock::now() + settings.status_collect;
    while (child->output_open() && std::chrono::steady_clock::now() < collect_until) {
      for (auto& chunk : child->read(collect_until, stop)) {
        if (!buffers.add(chunk)) return std::unexpected(StatusRunError::no_result);
      }
    }
    // Output that is still open may be cut short, so it is refused rather than classified in part.
    if (child->output_open()) return std::unexpected(StatusRunError::no_result);
    // A non-zero exit is still a result here; the classifiers decide what it means.
    return StatusRunOutput{std::move(buffers.out), std::move(buffers.err), code == 0};
  }
}

SignInStatus claude_status_classify(bool success, std::string_view out, const SignInSettings& settings) {
  const auto parsed = parse_json(out);
  if (!parsed) return SignInStatus::unavailable;
  std::optional<bool> logged_in;
  std::optional<std::string> method;
  if (parsed->is_object()) {
    if (const auto found = parsed->find("loggedIn"); found != parsed->end() && found->is_boolean()) {
      logged_in = found->get<bool>();
    }
    if (const auto found = parsed->find("authMethod"); found != parsed->end() && found->is_string()) {
      method = found->get<std::string>();
    }
  }
  // True only when the field was present and false, and decided before the exit code: a tool that
  // prints "loggedIn": false and exits with 1 needs authorization, while "loggedIn": true with
  // exit 1 is unavailable.
  if (logged_in == false) return SignInStatus::needs_authorization;
  if (!success || !logged_in) return SignInStatus::unavailable;
  // A missing authMethod compares unequal, so a login of unknown kind needs authorization.
  return method == settings.claude_subscription_method ? SignInStatus::ready : SignInStatus::needs_authorization;
}

// Only the ready answer also requires a successful exit; the two texts that lead to
// needs_authorization count whatever the code was.
SignInStatus codex_status_classify(bool success, std::string_view err) {
  if (!utf8::is_valid(err)) return SignInStatus::unavailable;
  const auto text = trim_unicode_whitespace(err);
  if (text == "Not logged in") return SignInStatus::needs_authorization;
  if (success && text == "Logged in using ChatGPT") return SignInStatus::ready;
  if (text.starts_with("Logged in using an API key")) return SignInStatus::needs_authorization;
  return SignInStatus::unavailable;
}

SignInStatus sign_in_status_check(AuthorizationState& state, CliTool tool, std::stop_token stop) {
  const auto& settings = state.settings();
  const auto program = model::cli_tool_locate(tool, environment_of(settings));
  if (!program) return SignInStatus::unavailable;
  const auto ran = sign_in_status_run(*program, sign_in_status_args(tool), settings, std::move(stop));
  if (!ran) {
    // While this flag is set, cache_answer gives unavailable for both tools.
    if (ran.error() == StatusRunError::not_stopped) state.lock()->status_child_stuck = true;
    return SignInStatus::unavailable;
  }
  return tool == CliTool::claude ? claude_status_classify(ran->success, ran->out, settings)
                                 : codex_status_classify(ran->success, ran->err);
}

namespace {

std::optional<SignInStatus> fresh_entry(const AuthorizationRecords& records, CliTool tool, Clock::Instant now,
                                        const SignInSettings& settings) {
  const auto found = records.status_cache.find(tool);
  // The age must be below the limit: with 5 s, an entry 4.9 s old is used and one of exactly 5 s
  // is not.
  if (found == records.status_cache.end() || now - found->second.checked_at >= settings.status_fresh) {
    return std::nullopt;
  }
  return found->second.status;
}

// The answers the listing gets without running the tool, in their order.
std::optional<SignInStatus> cache_answer(const AuthorizationRecords& records, CliTool tool, Clock::Instant now,
                                         const SignInSettings& settings) {
  if (records.status_child_stuck) return SignInStatus::unavailable;
  if (records.active) {
    const auto active = records.attempts.find(*records.active);
    if (active != records.attempts.end()) {
      // Comes before the tool comparison, so a child that would not stop blocks the answer for the
      // other tool too. A running attempt of the other tool falls through to the cache.
      if (active->second.child_state == AttemptChildState::not_stopped) return SignInStatus::unavailable;
      if (active->second.tool == tool) return SignInStatus::authorizing;
    }
  }
  return fresh_entry(records, tool, now, settings);
}

}  // namespace

SignInStatus sign_in_status_cached(AuthorizationState& state, CliTool tool, std::stop_token stop) {
  const auto& settings = state.settings();
  {
    auto records = state.lock();
    if (auto known = cache_answer(*records, tool, state.now(), settings)) return *known;
  }
  auto permit = state.status_permit().acquire(stop);
  if (!permit) return SignInStatus::unavailable;
  {
    // Another caller may have filled the cache while this one waited for the permit, which saves a
    // second run of the tool.
    auto records = state.lock();
    if (auto fresh = fresh_entry(*records, tool, state.now(), settings)) return *fresh;
  }
  const auto status = sign_in_status_check(state, tool, stop);
  // The age counts from the end of the check. Unavailable is stored as well, so a failing tool is
  // not run again for each listing.
  state.lock()->status_cache[tool] = StatusCacheEntry{state.now(), status};
  return status;
}

}  // namespace qiv::connect

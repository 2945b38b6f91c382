/*
 * Drives sign-ins for the command-line tools from first request to final state, and turns the
 * results into error codes, messages, HTTP statuses and JSON. The attempts, the id of the active
 * one and the status cache are shared records, reached through state.lock(), which is let go
 * before waiting on a signal or checking a status. Starting a sign-in and disconnecting both take
 * the change permit first, so the two cannot overlap. A started run holds the receiving ends for
 * the code and the cancel, while the attempt's record holds the sending ends. Callers that must
 * wait for progress sleep on the attempt's WakeSignal and then look the attempt up again.
 */
#include "qiv/connect/signin/attempts.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "qiv/connect/limits.hpp"
#include "qiv/connect/signin/run.hpp"
#include "qiv/connect/signin/status.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/model/backends/cli_tools.hpp"

namespace qiv::connect {
namespace {

using Kind = AuthorizationErrorKind;

// 9999-12-31T23:59:59Z, the last moment RFC 3339 can write.
constexpr std::uint64_t kLastWritableSecond = 253'402'300'799;

// Sets only the kind and the tool. The capacity refusal also carries a number of seconds, so
// authorization_begin builds that one itself.
std::unexpected<AuthorizationError> refuse(Kind kind, std::optional<CliTool> tool = std::nullopt) {
  return std::unexpected(AuthorizationError{.kind = kind, .tool = tool});
}

// Accepts space to tilde. Bytes above 127 fail whether char is signed or not: they are either
// below 32 or above 126.
bool printable_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 32 && c <= 126; });
}

// A finished attempt is kept until the later of its expiry and its finish plus the retention. With
// a lifetime of 600 s and a retention of 60 s, one that ends at 100 s stays until 600 s, and one
// that ends at 590 s stays until 650 s. For an unfinished attempt the expiry is only an estimate,
// since attempts_prune does not remove it.
Clock::Instant removal_deadline(const AuthorizationAttempt& attempt, const SignInSettings& settings) {
  if (!attempt.finished) return attempt.expires;
  return std::max(attempt.expires, later(*attempt.finished, settings.retention));
}

// The caller must hold the records lock. Erasing an entry invalidates pointers to it, so callers
// prune before they look an attempt up. The active attempt is spared even when finished, which
// keeps records.active pointing at a real entry.
void attempts_prune(AuthorizationRecords& records, Clock::Instant now, const SignInSettings& settings) {
  std::erase_if(records.attempts, [&](const auto& entry) {
    const auto& [id, attempt] = entry;
    return records.active != id && attempt.finished && now >= removal_deadline(attempt, settings);
  });
}

// Another owner's attempt gives the same null as an unknown id, so callers answer
// authorization_missing to both and do not reveal that the id exists. The pointer may be used only
// while the lock is held.
AuthorizationAttempt* find_owned(AuthorizationRecords& records, const AuthorizationOwner& owner, std::string_view id) {
  const auto found = records.attempts.find(std::string(id));
  if (found == records.attempts.end() || found->second.owner != owner) return nullptr;
  return &found->second;
}

// The tool of the attempt in the way of another; none when none is active.
std::optional<CliTool> active_tool(const AuthorizationRecords& records) {
  if (!records.active) return std::nullopt;
  const auto found = records.attempts.find(*records.active);
  if (found == records.attempts.end()) return std::nullopt;
  return found->second.tool;
}

// Gives no view while the attempt is still starting, as there is nothing to show yet. wait_visible
// takes that as a reason to wait, authorization_view as a missing attempt.
std::optional<AuthorizationView> view_build(const AuthorizationAttempt& attempt) {
  if (attempt.state.phase == AttemptPhase::starting) return std::nullopt;
  AuthorizationView view{.id = attempt.id,
                         .tool = attempt.tool,
                         .state = attempt.state.phase,
                         .expires_at = attempt.expires_at,
                         .display = attempt_phase_display(attempt.state.phase, attempt.tool)};
  // The address is shown only while the user has to act on it; later phases leave it out.
  if (attempt.state.phase == AttemptPhase::waiting_for_code || attempt.state.phase == AttemptPhase::waiting_for_browser) {
    view.authorization_url = attempt.state.address;
  }
  if (attempt.state.phase == AttemptPhase::waiting_for_browser) view.user_code = attempt.state.code;
  return view;
}

// Sends the cancel and makes the attempt cancelled; a cancel nobody can
// receive leaves the child unknown, so the attempt stays active.
void cancel_active(AuthorizationRecords& records, AuthorizationAttempt& attempt, Clock::Instant now) {
  bool delivered = false;
  // The sender is dropped after one use. If there is none, delivered stays false and the child is
  // marked as not stopped.
  if (attempt.cancel_sender) {
    delivered = attempt.cancel_sender->send(Unit{});
    attempt.cancel_sender.reset();
  }
  // A copy, so that the two calls below do not get a reference into the record they change.
  const std::string id = attempt.id;
  attempt_set_final(records, id, AttemptPhase::cancelled, now);
  if (!delivered) attempt_mark_child_not_stopped(records, id);
}

// Blocks until the attempt has a view, the wait runs out or a stop is asked for. The caller must
// not hold the records lock, which is taken anew on each pass.
std::expected<AuthorizationView, AuthorizationError> wait_visible(AuthorizationState& state,
                                                                  const AuthorizationOwner& owner,
                                                                  const std::string& id, std::stop_token stop) {
  std::shared_ptr<WakeSignal> waiters;
  CliTool tool = CliTool::claude;
  {
    auto records = state.lock();
    const auto* attempt = find_owned(*records, owner, id);
    if (attempt == nullptr) return refuse(Kind::authorization_missing);
    // Sharing ownership of the signal keeps it alive for the wait even if the attempt is removed
    // once the lock is released.
    waiters = attempt->waiters;
    tool = attempt->tool;
  }
  while (true) {
    // The generation must be read before the attempt is checked. A wake that falls between the
    // check and the wait then already counts as newer than seen; read afterwards, it would be
    // missed.
    const auto seen = waiters->generation();
    {
      auto records = state.lock();
      const auto* attempt = find_owned(*records, owner, id);
      if (attempt == nullptr) return refuse(Kind::authorization_missing);
      if (auto view = view_build(*attempt)) return *view;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(state.settings().visible_wait);
    // Giving up ends only this call. The attempt goes on, and repeating the request with the same
    // id finds it again.
    if (!waiters->wait_past(seen, deadline, stop)) return refuse(Kind::authorization_failed, tool);
  }
}

// Adds whole seconds and drops the milliseconds: 1'700'000'000'999 ms with a lifetime of 600 s
// gives 1'700'000'600. A sum that would overflow becomes the largest value, which
// authorization_view_json then refuses to write.
std::uint64_t expiry_seconds(std::uint64_t unix_ms, std::chrono::nanoseconds lifetime) {
  const auto add = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
  const std::uint64_t now = unix_ms / 1000;
  return now > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : now + add;
}

std::vector<std::string> sign_out_args(CliTool tool) {
  if (tool == CliTool::claude) return {"auth", "logout"};
  return {"logout"};
}

}  // namespace

std::string_view authorization_error_code(AuthorizationErrorKind kind) {
  switch (kind) {
    case Kind::invalid_request: return "invalid_request";
    case Kind::invalid_authorization_code: return "invalid_authorization_code";
    case Kind::authorization_missing: return "authorization_missing";
    case Kind::authorization_in_progress: return "authorization_in_progress";
    case Kind::authorization_code_used: return "authorization_code_used";
    case Kind::connection_ready: return "connection_ready";
    case Kind::connection_unavailable: return "connection_unavailable";
    case Kind::authorization_capacity: return "authorization_capacity";
    case Kind::authorization_failed: return "authorization_failed";
  }
  // Reached only by a value outside the enum. As the switch has no default label, a compiler can
  // warn when a new kind lacks a case.
  return "authorization_failed";
}

std::string authorization_error_display(const AuthorizationError& error) {
  // An error without a tool falls back to claude, so a refusal whose message names the tool should
  // carry one.
  const CliTool tool = error.tool.value_or(CliTool::claude);
  const auto label = model::cli_tool_label(tool);
  switch (error.kind) {
    case Kind::invalid_request: return "Check the sign-in request and try again.";
    case Kind::invalid_authorization_code: return "Check the sign-in code and try again.";
    case Kind::authorization_missing: return "This sign-in is no longer available.";
    case Kind::authorization_in_progress: return fmt::format("{} is already being connected.", label);
    case Kind::authorization_code_used: return "This sign-in code is already being checked.";
    case Kind::connection_ready: return fmt::format("{} is already connected.", label);
    case Kind::connection_unavailable: return fmt::format("{} is not available here.", label);
    case Kind::authorization_capacity: return "Too many recent sign-ins. Try again shortly.";
    case Kind::authorization_failed: break;
  }
  return attempt_phase_display(AttemptPhase::failed, tool);
}

// Runs that failed and waits that ran out or were stopped share authorization_failed, so they all
// come out as 502.
std::string_view authorization_error_status(AuthorizationErrorKind kind) {
  switch (kind) {
    case Kind::invalid_request:
    case Kind::invalid_authorization_code: return "400 Bad Request";
    case Kind::authorization_missing: return "404 Not Found";
    case Kind::authorization_in_progress:
    case Kind::authorization_code_used:
    case Kind::connection_ready: return "409 Conflict";
    case Kind::connection_unavailable: return "503 Service Unavailable";
    case Kind::authorization_capacity: return "429 Too Many Requests";
    case Kind::authorization_failed: return "502 Bad Gateway";
  }
  return "502 Bad Gateway";
}

std::optional<Json> authorization_view_json(const AuthorizationView& view) {
  // A later moment would need a five-digit year. The check also keeps the saturated value from
  // expiry_seconds away from the cast to time_t.
  if (view.expires_at > kLastWritableSecond) return std::nullopt;
  const auto seconds = static_cast<std::time_t>(view.expires_at);
  std::tm tm{};
  if (::gmtime_r(&seconds, &tm) == nullptr) return std::nullopt;
  Json out{{"id", view.id}, {"connectionId", model::cli_tool_name(view.tool)}, {"state", attempt_phase_word(view.state)}};
  // Optional values are left out of the object when absent, not written as null.
  if (view.authorization_url) out["authorizationUrl"] = *view.authorization_url;
  if (view.user_code) out["userCode"] = *view.user_code;
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions. gmtime_r gives UTC, which
  // is what the closing Z states.
  out["expiresAt"] = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  out["display"] = view.display;
  return out;
}

Json connection_view_json(CliTool tool, SignInStatus status) {
  const auto label = model::cli_tool_label(tool);
  // Stays empty for a status that matches no case below.
  std::string display;
  switch (status) {
    case SignInStatus::ready: display = fmt::format("{} is connected.", label); break;
    case SignInStatus::needs_authorization: display = fmt::format("Connect {}.", label); break;
    case SignInStatus::authorizing: display = fmt::format("{} is being connected.", label); break;
    case SignInStatus::unavailable: display = fmt::format("{} is not available here.", label); break;
  }
  return Json{{"id", model::cli_tool_name(tool)}, {"title", label}, {"state", sign_in_status_word(status)},
              {"display", display}};
}

// Starts a sign-in, or joins the one that the same owner already began for this tool with the same
// request id, so a client may repeat its request without starting a second run. The order is:
// validate, take the change permit, look for a known attempt, check the status, store the new
// attempt, start its run, release the permit, wait for a view.
std::expected<AuthorizationView, AuthorizationError> authorization_begin(AuthorizationState& state, CliTool tool,
                                                                         const AuthorizationOwner& owner,
                                                                         std::string_view request_id,
                                                                         std::stop_token stop) {
  if (request_id.empty() || request_id.size() > kSignInRequestIdBytes || !printable_ascii(request_id) ||
      owner.route_id.empty() || owner.token_digest.empty() || owner.account_route.empty()) {
    return refuse(Kind::invalid_request);
  }
  const auto& settings = state.settings();
  // Held until the run is started, so no other begin or disconnect can come between the status
  // check and the new attempt.
  auto change = state.change_permit().acquire(stop);
  if (!change) return refuse(Kind::authorization_failed, tool);

  std::optional<std::string> known;
  {
    auto records = state.lock();
    // Pruning first keeps a repeated request from matching an attempt whose retention is over.
    attempts_prune(*records, state.now(), settings);
    auto same = [&](const AuthorizationAttempt& a) {
      return a.owner == owner && a.tool == tool && a.request_id == request_id;
    };
    if (records->active) {
      const auto active = records->attempts.find(*records->active);
      // records.active must name an entry in the map; if it does not, the records are broken and
      // going on makes no sense.
      if (active == records->attempts.end()) fatal("active attempt");
      // While an attempt is active, only that one is compared. The error names the active
      // attempt's tool, which may differ from the one asked for.
      if (!same(active->second)) return refuse(Kind::authorization_in_progress, active->second.tool);
      known = active->first;
    } else {
      // With none active, a match is an attempt kept after its end, and the caller gets its final
      // view instead of a new run.
      for (const auto& [id, attempt] : records->attempts) {
        if (same(attempt)) {
          known = id;
          break;
        }
      }
    }
  }
  if (known) {
    // The wait can be long, and keeping the permit would hold up other begins and disconnects for
    // all that time.
    change->release();
    return wait_visible(state, owner, *known, stop);
  }

  // Called with the records lock released, since the check is given the state and may need its
  // records.
  switch (sign_in_status_cached(state, tool, stop)) {
    case SignInStatus::ready: return refuse(Kind::connection_ready, tool);
    case SignInStatus::authorizing: return refuse(Kind::authorization_in_progress, tool);
    case SignInStatus::unavailable: return refuse(Kind::connection_unavailable, tool);
    case SignInStatus::needs_authorization: break;
  }

  // The sending ends go into the attempt's record, the receiving ends into the run.
  auto [code_tx, code_rx] = make_reply<std::string>();
  auto [cancel_tx, cancel_rx] = make_reply<Unit>();
  const std::string id = new_uuid_v4();
  auto waiters = std::make_shared<WakeSignal>();
  // One reading serves pruning, the capacity check and the expiry, so they agree. The instant
  // decides on removal, while expires_at comes from the Unix clock and is what clients see.
  const auto now = state.now();
  const auto expires_at = expiry_seconds(settings.clock->unix_ms(), settings.attempt_lifetime);
  {
    auto records = state.lock();
    // The lock was released during the status check, so the records are pruned and tested again
    // before anything is added.
    attempts_prune(*records, now, settings);
    if (records->active) return refuse(Kind::authorization_in_progress, active_tool(*records));
    if (records->attempts.size() >= kSignInAttemptsKept) {
      // When full, the error tells how long until the first attempt can be removed. Fractions are
      // cut off, so 0.4 s becomes 0 and is then raised to 1, and the caller is not told to retry
      // at once.
      Clock::Instant earliest = Clock::Instant::max();
      for (const auto& [_, attempt] : records->attempts) earliest = std::min(earliest, removal_deadline(attempt, settings));
      const auto left = earliest > now ? std::chrono::duration_cast<std::chrono::seconds>(earliest - now).count() : 0;
      return std::unexpected(AuthorizationError{Kind::authorization_capacity,
                                                std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left))});
    }
    AuthorizationAttempt attempt{.id = id,
                                 .tool = tool,
                                 .owner = owner,
                                 .request_id = std::string(request_id),
                                 .code_sender = std::move(code_tx),
                                 .cancel_sender = std::move(cancel_tx),
                                 .waiters = waiters,
                                 .expires = later(now, settings.attempt_lifetime),
                                 .expires_at = expires_at};
    // The entry and the active id are set under one lock, so no reader sees an active id without
    // its attempt. Both must be in place before the run starts, because the run is handed only the
    // id.
    records->attempts.emplace(id, std::move(attempt));
    records->active = id;
  }
  const bool started = state.start_run(
      [&state, id, tool, code = std::move(code_rx), cancel = std::move(cancel_rx)](std::stop_token run_stop) mutable {
        subscription_sign_in_run(state, id, tool, std::move(code), std::move(cancel), std::move(run_stop));
      });
  // A state that is closing starts no run: the attempt ends at once.
  if (!started) attempt_finish(state, id, AttemptPhase::cancelled, true);
  change->release();
  return wait_visible(state, owner, id, stop);
}

// Answers at once from the current records and does not wait, so an attempt that is still starting
// is reported as missing.
std::expected<AuthorizationView, AuthorizationError> authorization_view(AuthorizationState& state,
                                                                        const AuthorizationOwner& owner,
                                                                        std::string_view id) {
  auto records = state.lock();
  attempts_prune(*records, state.now(), state.settings());
  const auto* attempt = find_owned(*records, owner, id);
  if (attempt == nullptr) return refuse(Kind::authorization_missing);
  auto view = view_build(*attempt);
  if (!view) return refuse(Kind::authorization_missing);
  return *view;
}

std::expected<AuthorizationView, AuthorizationError> authorization_submit_code(AuthorizationState& state,
                                                                               const AuthorizationOwner& owner,
                                                                               std::string_view id,
                                                                               std::string_view code) {
  if (code.empty() || code.size() > kSignInCodeBytes ||
      std::ranges::any_of(code, [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; })) {
    return refuse(Kind::invalid_authorization_code);
  }
  const auto now = state.now();
  auto records = state.lock();
  attempts_prune(*records, now, state.settings());
  auto* attempt = find_owned(*records, owner, id);
  if (attempt == nullptr) return refuse(Kind::authorization_missing);
  // Tested before the phase: after a first code the phase is no longer waiting_for_code, and a
  // repeat would otherwise be reported as an invalid request.
  if (attempt->code_submitted) return refuse(Kind::authorization_code_used);
  if (attempt->state.phase != AttemptPhase::waiting_for_code) return refuse(Kind::invalid_request);
  if (!attempt->code_sender) return refuse(Kind::authorization_code_used);
  // The sender is taken out and the phase changed before the code is sent, all under one lock. A
  // second submission therefore finds the code used, and other lock holders do not see the code
  // sent while the phase still says waiting.
  auto sender = std::move(*attempt->code_sender);
  attempt->code_sender.reset();
  attempt->code_submitted = true;
  attempt->state = AttemptState{.phase = AttemptPhase::verifying};
  auto view = view_build(*attempt);
  if (!view) fatal("verifying attempt is visible");
  // Sending fails when nobody is left to receive the code. What became of the child is then
  // unknown, so the attempt fails and the child is marked as not stopped.
  if (!sender.send(std::string(code))) {
    const std::string attempt_id = attempt->id;
    const CliTool tool = attempt->tool;
    attempt_set_final(*records, attempt_id, AttemptPhase::failed, now);
    attempt_mark_child_not_stopped(*records, attempt_id);
    return refuse(Kind::authorization_failed, tool);
  }
  return *view;
}

// Asks the run to stop, then waits until its child is known to have ended, so a returned view
// means more than that the request was sent.
std::expected<AuthorizationView, AuthorizationError> authorization_cancel(AuthorizationState& state,
                                                                          const AuthorizationOwner& owner,
                                                                          std::string_view id, std::stop_token stop) {
  std::shared_ptr<WakeSignal> waiters;
  CliTool tool = CliTool::claude;
  {
    const auto now = state.now();
    auto records = state.lock();
    attempts_prune(*records, now, state.settings());
    auto* attempt = find_owned(*records, owner, id);
    if (attempt == nullptr) return refuse(Kind::authorization_missing);
    tool = attempt->tool;
    // An attempt that is already final is not cancelled again and keeps its phase, but the wait
    // for its child below still applies.
    if (!attempt_phase_final(attempt->state.phase)) cancel_active(*records, *attempt, now);
  }
  {
    auto records = state.lock();
    const auto* attempt = find_owned(*records, owner, id);
    if (attempt == nullptr) return refuse(Kind::authorization_missing);
    waiters = attempt->waiters;
  }
  // Set once before the loop, so repeated wakes cannot stretch the wait beyond cancel_wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::ceil<std::chrono::steady_clock::duration>(state.settings().cancel_wait);
  while (true) {
    // Read before the child state, for the same reason as in wait_visible.
    const auto seen = waiters->generation();
    AttemptChildState child = AttemptChildState::running;
    {
      auto records = state.lock();
      const auto* attempt = find_owned(*records, owner, id);
      if (attempt == nullptr) return refuse(Kind::authorization_missing);
      child = attempt->child_state;
    }
    // The lock has been released by now, as authorization_view takes it itself.
    if (child == AttemptChildState::stopped) return authorization_view(state, owner, id);
    // Also the outcome when the cancel could not be delivered: the phase reads cancelled, yet the
    // caller gets an error because the child may still run.
    if (child == AttemptChildState::not_stopped) return refuse(Kind::authorization_failed, tool);
    if (!waiters->wait_past(seen, deadline, stop)) return refuse(Kind::authorization_failed, tool);
  }
}

// Signs the tool out and reports success only once a new check says that authorization is needed.
// The change permit is taken before the status permit and both are held to the end, so no sign-in
// can begin meanwhile.
std::expected<SignInStatus, AuthorizationError> provider_disconnect(AuthorizationState& state, CliTool tool,
                                                                   std::stop_token stop) {
  const auto& settings = state.settings();
  auto change = state.change_permit().acquire(stop);
  if (!change) return refuse(Kind::authorization_failed, tool);
  // Once a child could not be stopped, further disconnects are refused here while the flag stays
  // set. The temporary lock ends with the condition, so the next block does not lock twice.
  if (state.lock()->status_child_stuck) return refuse(Kind::connection_unavailable, tool);
  {
    auto records = state.lock();
    if (records->active) return refuse(Kind::authorization_in_progress, active_tool(*records));
  }
  auto status_permit = state.status_permit().acquire(stop);
  if (!status_permit) return refuse(Kind::authorization_failed, tool);
  // Takes the records lock itself, so it must not be called while that is held.
  auto cache = [&](SignInStatus status) { state.lock()->status_cache[tool] = StatusCacheEntry{state.now(), status}; };

  switch (sign_in_status_check(state, tool, stop)) {
    // Already signed out: this counts as success and no command is run, so disconnecting twice
    // does no harm.
    case SignInStatus::needs_authorization: cache(SignInStatus::needs_authorization); return SignInStatus::needs_authorization;
    case SignInStatus::ready: break;
    default: return refuse(Kind::connection_unavailable, tool);
  }
  const auto program = model::cli_tool_locate(tool, settings.env ? *settings.env : model::process_environment());
  if (!program) return refuse(Kind::connection_unavailable, tool);
  const auto signed_out = sign_in_status_run(*program, sign_out_args(tool), settings, stop);
  if (!signed_out) {
    switch (signed_out.error()) {
      case StatusRunError::start_failed: return refuse(Kind::connection_unavailable, tool);
      case StatusRunError::not_stopped:
        // Remembered in the shared records, so that later calls do not start another child beside
        // the one still running.
        state.lock()->status_child_stuck = true;
        return refuse(Kind::connection_unavailable, tool);
      case StatusRunError::no_result: return refuse(Kind::authorization_failed, tool);
    }
  }
  if (!signed_out->success) return refuse(Kind::authorization_failed, tool);
  // The command's own success is not enough. The status is checked again and cached whatever it
  // is, so the cache shows what was found even when the sign-out had no effect.
  const auto after = sign_in_status_check(state, tool, stop);
  cache(after);
  if (after != SignInStatus::needs_authorization) return refuse(Kind::authorization_failed, tool);
  return SignInStatus::needs_authorization;
}

// Looks only at the active attempt, as finished ones have nothing left to cancel. token_valid runs
// while the records lock is held, so it must not take that lock, and it is asked only when the
// route matches. The call does not wait for the child to end.
void authorization_cancel_if_token_revoked(AuthorizationState& state, std::string_view account_route,
                                           const std::function<bool(std::string_view token_digest)>& token_valid) {
  const auto now = state.now();
  auto records = state.lock();
  if (!records->active) return;
  const auto found = records->attempts.find(*records->active);
  if (found == records->attempts.end()) return;
  auto& attempt = found->second;
  if (attempt.owner.account_route != account_route || token_valid(attempt.owner.token_digest)) return;
  cancel_active(*records, attempt, now);
}

// Cancels the active attempt of this account route whether or not its token is still valid, and
// like the function above returns without waiting for the child.
void authorization_cancel_for_route(AuthorizationState& state, std::string_view account_route) {
  const auto now = state.now();
  auto records = state.lock();
  if (!records->active) return;
  const auto found = records->attempts.find(*records->active);
  if (found == records->attempts.end() || found->second.owner.account_route != account_route) return;
  cancel_active(*records, found->second, now);
}

}  // namespace qiv::connect

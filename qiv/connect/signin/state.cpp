/*
 * Keeps the records of sign-in attempts, brings each one to its end, and turns statuses and phases
 * into wire words and text for the person. Runs go on threads of the state's own set, which
 * closing joins. A run ends through attempt_finish, which under one hold of the lock writes the
 * final phase and then whether the child stopped; only a stopped child frees the active slot. The
 * helpers that take the records rely on the caller's lock and wake the attempt's waiters after
 * changing it.
 */
#include "qiv/connect/signin/state.hpp"

#include <fmt/format.h>

#include "qiv/model/backends/cli_tools.hpp"

namespace qiv::connect {

std::string_view sign_in_status_word(SignInStatus status) {
  switch (status) {
    case SignInStatus::ready: return "ready";
    case SignInStatus::needs_authorization: return "needs_authorization";
    case SignInStatus::authorizing: return "authorizing";
    case SignInStatus::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "unavailable";
}

// A phase added to the enum counts as unfinished until it is listed here.
bool attempt_phase_final(AttemptPhase phase) {
  return phase == AttemptPhase::ready || phase == AttemptPhase::failed || phase == AttemptPhase::cancelled ||
         phase == AttemptPhase::expired;
}

std::string_view attempt_phase_word(AttemptPhase phase) {
  switch (phase) {
    case AttemptPhase::starting: return "";
    case AttemptPhase::waiting_for_code: return "waiting_for_code";
    case AttemptPhase::waiting_for_browser: return "waiting_for_browser";
    case AttemptPhase::verifying: return "verifying";
    case AttemptPhase::ready: return "ready";
    case AttemptPhase::failed: return "failed";
    case AttemptPhase::cancelled: return "cancelled";
    case AttemptPhase::expired: return "expired";
  }
  return "";
}

std::string attempt_phase_display(AttemptPhase phase, CliTool tool) {
  const auto label = model::cli_tool_label(tool);
  switch (phase) {
    case AttemptPhase::starting: return "";
    case AttemptPhase::waiting_for_code:
    case AttemptPhase::waiting_for_browser: return fmt::format("Finish signing in to {}.", label);
    case AttemptPhase::verifying: return fmt::format("Checking your {} account\u2026", label);
    case AttemptPhase::ready: return fmt::format("{} is connected.", label);
    case AttemptPhase::failed: return fmt::format("{} could not be connected. Try again.", label);
    case AttemptPhase::cancelled: return "Sign-in was cancelled.";
    case AttemptPhase::expired: return "This sign-in expired. Start again.";
  }
  return "";
}

AuthorizationState::AuthorizationState(SignInSettings settings) : settings_(std::move(settings)) {}

// Joins the runs in the destructor's body, while the records, settings and permits they use by
// reference still exist.
AuthorizationState::~AuthorizationState() { close(); }

bool AuthorizationState::start_run(ThreadBody run) { return runs_.spawn("qiv-sign-in", std::move(run)).has_value(); }

void AuthorizationState::close() { runs_.shutdown(); }

// The local static is built once, with default settings, even when several threads make the first
// call together.
std::shared_ptr<AuthorizationState> authorization_state_shared() {
  static const std::shared_ptr<AuthorizationState> state = std::make_shared<AuthorizationState>();
  return state;
}

void attempt_set_final(AuthorizationRecords& records, std::string_view id, AttemptPhase phase, Clock::Instant now) {
  const auto found = records.attempts.find(std::string(id));
  if (found == records.attempts.end()) return;
  auto& attempt = found->second;
  // Replaces the whole state, so the address and the one-time code go with the old phase.
  attempt.state = AttemptState{.phase = phase};
  attempt.finished = now;
  attempt.code_sender.reset();
  attempt.cancel_sender.reset();
  // The record must hold a signal by now, as the pointer is used untested.
  attempt.waiters->fire();
}

void attempt_mark_child_not_stopped(AuthorizationRecords& records, std::string_view id) {
  const auto found = records.attempts.find(std::string(id));
  if (found == records.attempts.end()) return;
  found->second.child_state = AttemptChildState::not_stopped;
  found->second.waiters->fire();
}

void attempt_mark_child_stopped(AuthorizationRecords& records, std::string_view id) {
  if (const auto found = records.attempts.find(std::string(id)); found != records.attempts.end()) {
    found->second.child_state = AttemptChildState::stopped;
    found->second.waiters->fire();
  }
  // The comparison protects a different attempt: ending "a" while "b" is active leaves "b" in its
  // slot.
  if (records.active == id) records.active.reset();
}

void attempt_finish(AuthorizationState& state, std::string_view id, AttemptPhase phase, bool stopped_cleanly) {
  const auto now = state.now();
  // Held over both changes, so no other holder of the lock sees the final phase before the child's
  // outcome is noted.
  auto records = state.lock();
  attempt_set_final(*records, id, phase, now);
  if (stopped_cleanly) {
    attempt_mark_child_stopped(*records, id);
  } else {
    attempt_mark_child_not_stopped(*records, id);
  }
}

}  // namespace qiv::connect

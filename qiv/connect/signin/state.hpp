// The process-wide record of the sign-ins a paired device starts for the
// `claude` and `codex` tools, and of what the tools last said about their
// sign-in.
//
// One lock (qiv::Guarded, fatal "authorization state" once a holder failed)
// covers the attempts, the active attempt, the status cache and the stuck
// flag. Beside it two one-permit semaphores: `change_permit` (one begin or
// disconnect at a time) and `status_permit` (one status command at a time).
// Order of taking: change, status, lock; the lock is never held across a
// wait.
//
//   auto state = authorization_state_shared();
//   { auto s = state->lock(); s->active ... }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/connect/signin/settings.hpp"
#include "qiv/core/reply.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/wake_signal.hpp"
#include "qiv/model/accounts.hpp"

namespace qiv::connect {

using model::CliTool;

// What a tool's own status command says (wire words in signin_status_word).
enum class SignInStatus : std::uint8_t { ready, needs_authorization, authorizing, unavailable };
std::string_view sign_in_status_word(SignInStatus status);

// Who started an attempt; equal only when all three texts are.
struct AuthorizationOwner {
  std::string route_id{};
  std::string token_digest{};  // the device token's lower-case hex SHA-256
  std::string account_route{};  // the account route of the listener that took the request
  friend bool operator==(const AuthorizationOwner&, const AuthorizationOwner&) = default;
};

enum class AttemptChildState { running, stopped, not_stopped };

enum class AttemptPhase { starting, waiting_for_code, waiting_for_browser, verifying, ready, failed, cancelled, expired };
bool attempt_phase_final(AttemptPhase phase);
// "waiting_for_code" ... "expired"; empty for starting, which is never shown.
std::string_view attempt_phase_word(AttemptPhase phase);
// The person's text, with the tool's label.
std::string attempt_phase_display(AttemptPhase phase, CliTool tool);

struct AttemptState {
  AttemptPhase phase = AttemptPhase::starting;
  std::string address{};  // the authorize address, or the device page
  std::string code{};     // the one-time code of the device page
};

struct Unit {};

struct AuthorizationAttempt {
  std::string id{};
  CliTool tool = CliTool::claude;
  AuthorizationOwner owner{};
  std::string request_id{};
  AttemptState state{};
  std::optional<ReplySender<std::string>> code_sender{};
  std::optional<ReplySender<Unit>> cancel_sender{};
  std::shared_ptr<WakeSignal> waiters{};
  std::chrono::steady_clock::time_point expires{};
  std::uint64_t expires_at = 0;  // seconds since 1970
  std::optional<std::chrono::steady_clock::time_point> finished{};
  bool code_submitted = false;
  AttemptChildState child_state = AttemptChildState::running;
};

struct StatusCacheEntry {
  std::chrono::steady_clock::time_point checked_at{};
  SignInStatus status = SignInStatus::unavailable;
};

struct AuthorizationRecords {
  std::optional<std::string> active{};
  std::map<std::string, AuthorizationAttempt> attempts{};
  std::map<CliTool, StatusCacheEntry> status_cache{};
  bool status_child_stuck = false;
};

class AuthorizationState {
 public:
  explicit AuthorizationState(SignInSettings settings = {});
  ~AuthorizationState();
  AuthorizationState(const AuthorizationState&) = delete;
  AuthorizationState& operator=(const AuthorizationState&) = delete;

  [[nodiscard]] Guarded<AuthorizationRecords>::Lock lock() { return records_.lock(); }
  const SignInSettings& settings() const { return settings_; }
  Semaphore& change_permit() { return change_permit_; }
  Semaphore& status_permit() { return status_permit_; }
  Clock::Instant now() const { return settings_.clock->now(); }

  // Starts a sign-in run on a named thread of its own; nobody waits for
  // it, but close() (and so the state's end) stops and joins every run
  // still going, so a run may hold the state by reference. False once
  // closed.
  bool start_run(ThreadBody run);
  // Stops every run (each ends its attempt as cancelled) and waits for them.
  void close();

 private:
  SignInSettings settings_;
  Guarded<AuthorizationRecords> records_{"authorization state"};
  Semaphore change_permit_{1};
  Semaphore status_permit_{1};
  ThreadSet runs_;
};

// The process's one state, made on first use.
std::shared_ptr<AuthorizationState> authorization_state_shared();

// Under the lock. A missing id does nothing.
void attempt_set_final(AuthorizationRecords& records, std::string_view id, AttemptPhase phase, Clock::Instant now);
void attempt_mark_child_not_stopped(AuthorizationRecords& records, std::string_view id);
// Clears `active` when it names this id, found or not.
void attempt_mark_child_stopped(AuthorizationRecords& records, std::string_view id);
// The end of every sign-in run; takes the lock itself. An unclean stop
// keeps the attempt active, so nothing new starts while its child may live.
void attempt_finish(AuthorizationState& state, std::string_view id, AttemptPhase phase, bool stopped_cleanly);

}  // namespace qiv::connect

// What a paired device does with this computer's Claude and ChatGPT (Codex)
// subscriptions: begin a sign-in attempt, read it, hand in the code the
// person copied, cancel it, and disconnect a tool. One attempt is active in
// the whole process; a repeated begin with the same request id gets the
// same attempt; an attempt is seen only by the owner that started it; at
// most 32 recent attempts are kept.
//
//   auto view = authorization_begin(*state, CliTool::claude, owner, "req-1", stop);
//   if (!view) answer(authorization_error_code(view.error().kind), ...);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/connect/signin/state.hpp"
#include "qiv/core/json.hpp"

namespace qiv::connect {

enum class AuthorizationErrorKind {
  invalid_request,
  invalid_authorization_code,
  authorization_missing,
  authorization_in_progress,
  authorization_code_used,
  connection_ready,
  connection_unavailable,
  authorization_capacity,
  authorization_failed,
};

struct AuthorizationError {
  AuthorizationErrorKind kind = AuthorizationErrorKind::authorization_failed;
  std::uint64_t retry_after_seconds = 0;  // authorization_capacity only, at least 1
  // The tool the person's text names: the one being connected, or the one
  // already being connected when another attempt is in the way.
  std::optional<CliTool> tool{};
  friend bool operator==(const AuthorizationError&, const AuthorizationError&) = default;
};

// "invalid_request" ...; the person's text (with the label of the error's
// tool, Claude's when it has none); the HTTP status line.
std::string_view authorization_error_code(AuthorizationErrorKind kind);
std::string authorization_error_display(const AuthorizationError& error);
std::string_view authorization_error_status(AuthorizationErrorKind kind);

struct AuthorizationView {
  std::string id{};
  CliTool tool = CliTool::claude;
  AttemptPhase state = AttemptPhase::waiting_for_code;  // never starting
  std::optional<std::string> authorization_url{};
  std::optional<std::string> user_code{};
  std::uint64_t expires_at = 0;  // seconds since 1970
  std::string display{};
};

// {"id", "connectionId", "state", "authorizationUrl"?, "userCode"?,
// "expiresAt" (RFC 3339, whole seconds, Z), "display"}; none when the expiry
// is past 9999-12-31T23:59:59Z.
std::optional<Json> authorization_view_json(const AuthorizationView& view);
// {"id", "title", "state", "display"} of a tool's connection.
Json connection_view_json(CliTool tool, SignInStatus status);

// The request id is 1 to 128 bytes of 32 to 126; every owner text is set.
// Waits (up to settings.visible_wait after each change) until the attempt
// shows its first state.
[[nodiscard]] std::expected<AuthorizationView, AuthorizationError> authorization_begin(AuthorizationState& state,
                                                                                       CliTool tool,
                                                                                       const AuthorizationOwner& owner,
                                                                                       std::string_view request_id,
                                                                                       std::stop_token stop = {});
[[nodiscard]] std::expected<AuthorizationView, AuthorizationError> authorization_view(AuthorizationState& state,
                                                                                      const AuthorizationOwner& owner,
                                                                                      std::string_view id);
// The code: 1 to 4,096 bytes, none below 32 nor 127. Never waits.
[[nodiscard]] std::expected<AuthorizationView, AuthorizationError> authorization_submit_code(
    AuthorizationState& state, const AuthorizationOwner& owner, std::string_view id, std::string_view code);
// Waits up to settings.cancel_wait for the run to stop its child.
[[nodiscard]] std::expected<AuthorizationView, AuthorizationError> authorization_cancel(AuthorizationState& state,
                                                                                        const AuthorizationOwner& owner,
                                                                                        std::string_view id,
                                                                                        std::stop_token stop = {});
// Signs the tool out; needs_authorization once it is (also when it already
// was, without running the sign-out).
[[nodiscard]] std::expected<SignInStatus, AuthorizationError> provider_disconnect(AuthorizationState& state,
                                                                                 CliTool tool,
                                                                                 std::stop_token stop = {});

// The listener's housekeeping: cancels the active attempt taken through
// `account_route` once its device token is no longer valid (token_valid
// says so of its digest; an access file that cannot be read counts as
// not valid), or when the listener ends.
void authorization_cancel_if_token_revoked(AuthorizationState& state, std::string_view account_route,
                                           const std::function<bool(std::string_view token_digest)>& token_valid);
void authorization_cancel_for_route(AuthorizationState& state, std::string_view account_route);

}  // namespace qiv::connect

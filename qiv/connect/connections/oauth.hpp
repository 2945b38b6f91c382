// A browser sign-in: OAuth 2.0 authorization code with PKCE (S256) whose
// redirect comes back to a listener on 127.0.0.1.
//
//   auto [sign_in, address] = QIV_TRY(begin_sign_in(provider, client_id, scopes));
//   open_in_browser(address);
//   TokenReply reply = QIV_TRY(complete_sign_in(sign_in, kSignInTimeout, transport, stop));
//
// The receiver (wait_for_redirect) is a minimal HTTP/1.1 responder on one
// thread: it polls the listener, its open connections and the stop wake;
// each connection is read for at most 2 s and 8 KiB (up to the blank line
// ending the head), one request and one answer each, and at most 16 stay
// open (a seventeenth closes the oldest that has sent nothing, else the
// oldest). Only the request target's query counts: `code`, `error`, `state`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/connect/connections/catalog.hpp"
#include "qiv/connect/connections/tokens.hpp"
#include "qiv/connect/error.hpp"
#include "qiv/connect/limits.hpp"
#include "qiv/core/clock.hpp"

namespace qiv::connect {


// A listening socket, closed when the object goes.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  // Bound to 127.0.0.1 on a port the system picks. Io on failure.
  [[nodiscard]] static std::expected<LoopbackListener, ConnectError> bind();
  LoopbackListener(LoopbackListener&& other) noexcept;
  ~LoopbackListener();
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct PendingSignIn {
  LoopbackListener listener;
  std::string state;          // 32 lower-case hex digits
  std::string code_verifier;  // 64 lower-case hex digits
  std::string redirect_uri;   // "http://127.0.0.1:{port}/"
  Provider provider;
  std::string client_id;
  std::optional<std::string> return_address;  // where the browser goes after success
};

// The listener, the random state and verifier, and the authorization
// address: auth_url with response_type, client_id, redirect_uri, scope (the
// identity scopes, then each requested one not yet named), state,
// code_challenge, code_challenge_method=S256, then params in key order.
[[nodiscard]] std::expected<std::pair<PendingSignIn, std::string>, ConnectError> begin_sign_in(
    const Provider& provider, std::string client_id, const std::vector<std::string>& requested_scopes);

// The unpadded URL-safe base64 of SHA-256 of the verifier (43 characters).
std::string pkce_challenge(std::string_view verifier);

// Waits for the browser's return and answers it. The code; or Provider "the
// sign-in came back with another state" (400 page), Cancelled "the sign-in
// was not allowed ({error})" (200 page), Provider with the address fault of
// a target that is no address (no answer), Io when accepting fails, Cancelled
// "the sign-in was not finished in time" once `deadline` passes, Cancelled
// "the sign-in was stopped" on stop.
[[nodiscard]] std::expected<std::string, ConnectError> wait_for_redirect(const PendingSignIn& sign_in,
                                                                         Clock::Instant deadline,
                                                                         std::stop_token stop = {});

// wait_for_redirect under the time limit, then the code exchange
// (grant_type, code, redirect_uri, client_id, code_verifier, and
// client_secret when the provider resolves one).
[[nodiscard]] std::expected<TokenReply, ConnectError> complete_sign_in(
    const PendingSignIn& sign_in, std::chrono::nanoseconds time_limit, const OAuthTransport& transport,
    std::stop_token stop = {}, const model::Environment& env = model::process_environment());

// The first value whose form-decoded key is `key` in an address's query
// (pairs at "&", key and value at the first "=", "+" a space, percent
// escapes decoded, invalid UTF-8 replaced, empty pairs skipped).
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The HTML page of a message (the message inserted as it is).
std::string result_page(std::string_view message);

// A string claim of a JWT's payload, read without checking the token.
std::optional<std::string> id_token_claim(std::string_view token, std::string_view claim);

}  // namespace qiv::connect

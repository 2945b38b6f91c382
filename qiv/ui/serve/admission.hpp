// Who is asking: the access mode of a served runtime and the values worked
// out for every request before a route runs.
//
// Two modes, fixed at start. With the saved access store (--tokens) tokens
// live in access.json and browsers may hold a session cookie. Otherwise one
// token is made at start and printed in the address to open; then only this
// computer may call: the Host header must name the loopback listener and the
// peer must be a loopback address (a Host header is the peer's to write, and
// the listener may face the network), and there are no sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/http_request.hpp"

namespace qiv::ui {

struct AccessMode {
  std::shared_ptr<const AccessFile> store;  // with --tokens
  std::string one_time_token;               // otherwise: 32 lower-case hex digits

  bool saved() const { return store != nullptr; }
  static AccessMode with_store(std::shared_ptr<const AccessFile> store);
  static AccessMode with_one_time_token();
};

struct CookieName {
  std::string name;
  bool secure = false;
};

struct Admission {
  std::string credential;  // the browser credential the request carries, maybe empty
  bool credential_accepted = false;
  CookieName cookie;
  std::optional<std::string> session_token;
  bool signed_in = false;
  // The person's own page: opened with the one-time token, or a browser's
  // session (a token issued for a browser), however the request carries it.
  // A saved token or a linked computer's credential is not, even as the
  // cookie: only the page starts the set-up jobs and speaks as the person.
  // A session an earlier build issued carries no mark and is not the page
  // until its browser signs in again.
  bool page = false;
  // Another computer's link, signed in with a code the page made for one:
  // it carries answers its own person gave there (see CallStamp::computer).
  // A saved token or another device's session is not.
  bool computer = false;

  // The session token when there is one, else the request credential.
  const std::string& caller_secret() const { return session_token ? *session_token : credential; }
};

std::string request_credential(const HttpRequest& request);
CookieName session_cookie_name(const HttpRequest& request, std::uint16_t port);
std::string session_cookie_line(const CookieName& cookie, std::string_view value, std::uint64_t seconds);
// The Origin names the scheme, host and port the request reached the
// listener by (http under a loopback Host, https under any other; a port
// left out is the scheme's); without an Origin, Sec-Fetch-Site says
// same-origin.
bool request_same_origin(const HttpRequest& request);

// The admission values, or the 421 "wrong host" refusal of the one-time
// token mode.
std::variant<Admission, Answer> admit(const HttpRequest& request, const AccessMode& mode, std::uint16_t port,
                                      bool peer_is_loopback);

}  // namespace qiv::ui

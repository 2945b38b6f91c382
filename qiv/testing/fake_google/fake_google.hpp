// Google's OAuth endpoints for the tests (and, with its discovery document and
// /v1/me, QIV's account service): fake_google.py (oauthlib's
// authorization server with PKCE) as a child on 127.0.0.1, and a browser
// that follows a sign-in address through it to the program's receiver.
//
//   FakeGoogle google;                                   // fails the test when it does not start
//   auto catalog = Catalog::builtin(GoogleAddresses::with_endpoint_origin(google.origin()).value());
//   google.set({{"token", "no_email"}});                 // the next answers' behaviour
//   EXPECT_EQ(google.follow(address), "HTTP/1.1 200 OK");
//   google.seen()["token"][0]                             // the form of the first token request
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "qiv/core/json.hpp"

namespace qiv::testing {

class FakeGoogle {
 public:
  FakeGoogle();
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // "http://127.0.0.1:<port>"; empty when it did not start.
  const std::string& origin() const { return origin_; }
  // POST /control: {"authorize": ..., "token": ..., "revoke": ...}.
  void set(const Json& modes) const;
  // GET /seen: {"authorize": [query objects], "token": [forms], "revoke": [forms]}.
  Json seen() const;
  // The browser: asks for the sign-in address and, when the fake sends it
  // back, follows the redirect once, and a 303 of the receiver after it;
  // the status line of the last answer.
  std::string follow(std::string_view address) const;
  // Where the last 303 that follow() obeyed pointed; empty when none.
  const std::string& onward() const { return last_onward_; }

 private:
  pid_t pid_ = -1;
  std::string origin_;
  mutable std::string last_onward_;
};

// One HTTP/1.1 exchange with a loopback address ("http://127.0.0.1:<port>/..."),
// the connection closed after it: the whole answer as it came, or "" when
// nothing answered.
std::string loopback_exchange(std::string_view method, std::string_view url, std::string_view body = {});

}  // namespace qiv::testing

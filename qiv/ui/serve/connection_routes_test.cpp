/*
 * Drives the connection and authorization routes over HTTP against a server in the test's own
 * process. One test runs without an account pairing setup and checks each refusal for three kinds
 * of caller; the other runs with a setup and fake claude and codex programs. Devices are paired
 * through the server itself, so their credentials are the ones the access store issued. Because
 * server and test share a process, the second test can also look at the authorization state
 * directly once its device can no longer ask.
 */
#include "qiv/ui/serve/connection_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/connect/signin/attempts.hpp"
#include "qiv/connect/signin/signin_test_support.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/ui/app/launch.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::status_of;

constexpr std::string_view kConnectionRoutesRoute = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e";

// A test fills `store` before it calls pair_device, which creates its code there and redeems it at
// the running server.
class ConnectionRoutesTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  std::shared_ptr<AccessFile> store;
  std::string device;

  // A server with an account pairing setup, and a paired device.
  void start_with_setup() {
    open();
    store = std::make_shared<AccessFile>(dir / "home" / "access.json");
    auto started = HttpServer::start(
        "127.0.0.1:0",
        HttpServer::Inputs{.host = host,
                           .page = page,
                           .mode = AccessMode::with_store(store),
                           .entry_url = std::nullopt,
                           .timings = {},
                           .account_pairing = HostedPairing{.route_id = std::string(kConnectionRoutesRoute),
                                                            .owner_subject = "account|owner-1",
                                                            .verifier = nullptr}});
    // A failed ASSERT leaves only this helper, not the test that called it. `device` then stays
    // empty, which is why the tests assert that it is not.
    ASSERT_TRUE(started) << started.error();
    server = *started;
    device = pair_device();
  }
  std::string pair_device() {
    // The code is created in the store directly, then redeemed over HTTP as a device would do it.
    // The credential in the answer is the bearer token for later requests.
    const std::string code =
        store->create_pairing_code("Phone", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
    const std::string paired = request("POST", "/client/v1/pair", {}, "[\"" + code + "\",\"Pixel\",\"nonce\"]");
    return parse_json(body_of(paired)).value()["credential"];
  }
  // An empty bearer sends no Authorization header at all. Content-Length is sent even for an empty
  // body, as 0.
  std::string request(const std::string& method, const std::string& path, const std::string& bearer = {},
                      const std::string& body = {}) {
    const std::string auth = bearer.empty() ? std::string() : "Authorization: Bearer " + bearer + "\r\n";
    return exchange(method + " " + path + " HTTP/1.1\r\n" + host_line() + auth +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
};

// Without an account pairing setup the routes refuse in words, and never
// close the connection unanswered.
TEST_F(ConnectionRoutesTest, WithoutAnAccountPairingSetupEveryRouteRefusesInWords) {
  open();
  store = serve_access(true);
  device = pair_device();
  ASSERT_FALSE(device.empty());
  // This token comes from the store without pairing, so it stands for a caller the server knows
  // but does not count as a device.
  const std::string owner = store->create_token("laptop").value();
  const Json hello = parse_json(body_of(request("GET", "/client/v1/hello", device))).value();
  // Without a setup, hello must not offer the capability; the other test expects it with one.
  EXPECT_EQ(std::ranges::find(hello["capabilities"], Json("connections.authorize")), hello["capabilities"].end());

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* status;
    const char* answer;
  };
  // The cases hold bare pointers into these two strings, so the strings have to be declared first
  // and outlive the loop.
  const std::string unavailable =
      R"({"code":"connection_unavailable","display":"Account connections are not available here."})";
  const std::string missing = R"({"code":"authorization_missing","display":"This sign-in is no longer available."})";
  // The three connections requests expect 503 and the three attempt requests 404, the split
  // connections_route makes.
  const Case cases[] = {
      {"GET", "/client/v1/connections", "", "503 Service Unavailable", unavailable.c_str()},
      {"DELETE", "/client/v1/connections/claude", "", "503 Service Unavailable", unavailable.c_str()},
      {"POST", "/client/v1/connections/codex/authorizations", R"({"routeId":"r","requestId":"q"})",
       "503 Service Unavailable", unavailable.c_str()},
      {"GET", "/client/v1/authorizations/any-id", "", "404 Not Found", missing.c_str()},
      {"DELETE", "/client/v1/authorizations/any-id", "", "404 Not Found", missing.c_str()},
      {"POST", "/client/v1/authorizations/any-id/code", R"({"code":"c"})", "404 Not Found", missing.c_str()},
  };
  const std::string signed_out =
      R"({"code":"signed_out","display":"This device is no longer connected. Pair it again."})";
  for (const auto& c : cases) {
    // No token and the owner's token must both give 401 rather than the case's own status, which
    // shows that the device check runs before the setup check.
    for (const std::string& bearer : {std::string(), owner}) {
      const std::string answer = request(c.method, c.path, bearer, c.body);
      EXPECT_EQ(status_of(answer), "401 Unauthorized") << c.method << " " << c.path << " " << answer;
      EXPECT_EQ(body_of(answer), signed_out) << c.method << " " << c.path;
    }
    const std::string answer = request(c.method, c.path, device, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.method << " " << c.path << " " << answer;
    EXPECT_EQ(body_of(answer), c.answer) << c.method << " " << c.path;
  }
}

// With a setup the routes reach the tools' sign-in: the listing, the checks
// of each route in order, a begin, and the end of the sign-in once the
// device's token is removed from the access store.
TEST_F(ConnectionRoutesTest, WithASetupADeviceSignsAToolInAndLosesTheSignInWithItsToken) {
  qiv::testing::FakeCliTool claude("claude", connect::testing::claude_script());
  qiv::testing::FakeCliTool codex("codex", connect::testing::codex_script("exit 1"));
  // The variables name the fake programs and are set before the server starts, so no request can
  // reach a real claude or codex.
  model::cli::ScopedEnv env{{"QIV_CLAUDE_BIN", claude.program().string()}, {"QIV_CODEX_BIN", codex.program().string()}};
  start_with_setup();
  ASSERT_FALSE(device.empty());

  const Json hello = parse_json(body_of(request("GET", "/client/v1/hello", device))).value();
  // The capability is expected last in the list, so one added after it would fail here.
  EXPECT_EQ(hello["capabilities"].back(), "connections.authorize") << hello;

  const std::string listed = request("GET", "/client/v1/connections", device);
  ASSERT_EQ(status_of(listed), "200 OK") << listed;
  // The body is compared as text, so key order counts too. The j delimiter is needed because the
  // JSON contains a parenthesis followed by a quote, as in (Codex)", which would end a plain raw
  // string.
  EXPECT_EQ(body_of(listed),
            R"j({"routeId":")j" + std::string(kConnectionRoutesRoute) +
                R"j(","connections":[{"id":"claude","title":"Claude subscription","state":"needs_authorization",)j"
                R"j("display":"Connect Claude subscription."},{"id":"codex","title":"ChatGPT subscription (Codex)",)j"
                R"j("state":"needs_authorization","display":"Connect ChatGPT subscription (Codex)."}]})j");

  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* status;
    const char* code;
  };
  // The rows show the order of the checks. An unknown provider gives 404 although "{}" is no valid
  // begin body, since the head refuses it first. A wrong route id gives 409, while the right one
  // with a request id of 129 characters gets through to 400. A code body of "[]" gives 400
  // although the attempt "nope" does not exist, since the body is parsed first.
  const Case cases[] = {
      {"DELETE", "/client/v1/connections/grok", "", "404 Not Found", "connection_missing"},
      {"POST", "/client/v1/connections/grok/authorizations", "{}", "404 Not Found", "connection_missing"},
      {"POST", "/client/v1/connections/claude/authorizations", "not json", "400 Bad Request", "invalid_request"},
      {"POST", "/client/v1/connections/claude/authorizations", R"({"routeId":"other","requestId":"q"})",
       "409 Conflict", "route_changed"},
      {"POST", "/client/v1/connections/claude/authorizations",
       R"({"routeId":")" + std::string(kConnectionRoutesRoute) + R"(","requestId":")" + std::string(129, 'r') + R"("})",
       "400 Bad Request", "invalid_request"},
      {"POST", "/client/v1/authorizations/nope/code", "[]", "400 Bad Request", "invalid_authorization_code"},
      {"GET", "/client/v1/authorizations/nope", "", "404 Not Found", "authorization_missing"},
  };
  for (const auto& c : cases) {
    const std::string answer = request(c.method, c.path, device, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.method << " " << c.path << " " << answer;
    EXPECT_EQ(parse_json(body_of(answer)).value()["code"], c.code) << c.method << " " << c.path;
  }
  // Disconnecting a tool that is not signed in succeeds and returns the same state the listing
  // showed.
  const std::string disconnected = request("DELETE", "/client/v1/connections/codex", device);
  ASSERT_EQ(status_of(disconnected), "200 OK") << disconnected;
  EXPECT_EQ(body_of(disconnected), R"j({"id":"codex","title":"ChatGPT subscription (Codex)","state":)j"
                                   R"j("needs_authorization","display":"Connect ChatGPT subscription (Codex)."})j");

  // A signed-in codex whose sign-out fails (the stand-in knows no "logout").
  std::ofstream(codex.dir() / "signed-in").put('\n');
  const std::string refused = request("DELETE", "/client/v1/connections/codex", device);
  EXPECT_EQ(status_of(refused), "502 Bad Gateway") << refused;
  EXPECT_EQ(body_of(refused),
            R"j({"code":"disconnect_failed","display":"That account could not be disconnected. Try again."})j");

  const std::string begun = request("POST", "/client/v1/connections/claude/authorizations", device,
                                    R"({"routeId":")" + std::string(kConnectionRoutesRoute) + R"(","requestId":"q1"})");
  // Asserted rather than expected, because everything below needs the id from this answer.
  ASSERT_EQ(status_of(begun), "200 OK") << begun;
  const Json view = parse_json(body_of(begun)).value();
  EXPECT_EQ(view["state"], "waiting_for_code");
  EXPECT_EQ(view["authorizationUrl"], connect::testing::claude_address());
  const std::string id = view["id"];
  const std::string read = request("GET", "/client/v1/authorizations/" + id, device);
  EXPECT_EQ(parse_json(body_of(read)).value()["state"], "waiting_for_code");
  // The second device shares the route but has its own credential, so the attempt is answered as
  // missing, not as forbidden.
  const std::string other_device = pair_device();
  EXPECT_EQ(status_of(request("GET", "/client/v1/authorizations/" + id, other_device)), "404 Not Found");

  // From here the device's requests would be refused, so the rest reads the shared state in the
  // process instead of asking over HTTP.
  ASSERT_TRUE(store->revoke_secret(device).value());
  auto& state = *connect::authorization_state_shared();
  // Built as owner_of builds it: the route id in the first and third place, the digest of the
  // credential between them.
  const connect::AuthorizationOwner owner{std::string(kConnectionRoutesRoute), device_key_of(device), std::string(kConnectionRoutesRoute)};
  // Both parts must hold: the attempt is marked cancelled, and its child process is stopped as
  // well.
  EXPECT_TRUE(connect::testing::attempt_reaches(state, id, [](const connect::AuthorizationAttempt& a) {
    return a.state.phase == connect::AttemptPhase::cancelled && a.child_state == connect::AttemptChildState::stopped;
  })) << "the listener's check cancels the sign-in of a device that is gone";
  EXPECT_EQ(connect::authorization_view(state, owner, id)->state, connect::AttemptPhase::cancelled);
}

}  // namespace
}  // namespace qiv::ui

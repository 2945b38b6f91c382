/*
 * Runs whole sign-ins over loopback: a fake HTTP server answers as the token endpoint and a bare
 * socket plays the returning browser. The fixture opens the secrets and the store in a temporary
 * directory, with the catalog's endpoints pointed at the fake server. A test scripts the next
 * token reply with tokens(), drives connect_through(), then looks at the store, the secrets, the
 * recorded requests and connections.json. Scripted replies and stored accounts last through a
 * test, so the order of sign-ins within one matters.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "qiv/connect/connections/store.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/connect/secrets/secrets_test_support.hpp"
#include "qiv/testing/pairing_tokens.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;
using qiv::connect::testing::got;
using qiv::testing::FakeHttpServer;
using qiv::testing::HasValue;
using qiv::testing::Reply;
using qiv::testing::TempDir;

constexpr std::string_view kConnectMailScope = "https://www.googleapis.com/auth/gmail.send";
constexpr std::string_view kConnectCalendarScope = "https://www.googleapis.com/auth/calendar.events";

// Gives the three dot-separated parts of a JWT. Only the middle one varies: it holds the claims in
// base64url, where finish looks for "sub" and "email".
std::string id_token(std::string_view claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + qiv::testing::base64url_encode(claims) + ".c2ln";
}

// The browser's return to the receiver: the answer's status line.
std::string browser_returns(std::uint16_t port, std::string_view target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Bounds each read to ten seconds, so a listener that never answers fails the test instead of
  // hanging it.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  // If the connection is refused the answer stays empty, and the caller's comparison with the
  // status line fails.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[1024];
    // Reads until the listener closes the connection (0) or a read fails or times out (-1).
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Without a line end, find gives npos and substr returns the whole answer.
  return answer.substr(0, answer.find("\r\n"));
}

// The store and the secrets are declared after the directory and the server they use, so they are
// released first.
class Connecting : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets = SecretStore::open(dir.path(), no_env).value();
    // The fake server's own origin is passed through the loopback check; value() throws if that
    // check refuses it.
    store = ConnectionStore::open(dir.path(),
                                  Catalog::builtin(GoogleAddresses::with_endpoint_origin(google.url("")).value()),
                                  secrets);
    // The default reply is a complete one, so a test calls tokens() only for what should differ.
    // With no scope field, finish records the requested scopes.
    tokens(R"({"sub":"1077","email":"p@example.com"})", "rt-1", "");
  }
  // What the fake token endpoint answers next.
  void tokens(std::string claims, std::string refresh, std::string scope) {
    Json body{{"access_token", "at"}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    // An empty argument leaves its field out of the reply altogether, which is how the tests
    // script a missing id token, refresh token or scope.
    if (!claims.empty()) body["id_token"] = id_token(claims);
    if (!refresh.empty()) body["refresh_token"] = refresh;
    if (!scope.empty()) body["scope"] = scope;
    // The handler keeps its own copy of the printed text, since it runs on later requests, after
    // body is gone.
    google.on("POST", "/token", [text = print_json(body)](const auto&) {
      return Reply::whole(200, text, {{"Content-Type", "application/json"}});
    });
  }
  // Connects the capability, lets the browser come back with a code and
  // finishes.
  std::expected<Account, ConnectError> connect_through(std::string_view capability,
                                                      std::chrono::nanoseconds limit = 30s) {
    auto begun = store->connect(capability, env);
    if (!begun) return std::unexpected(begun.error());
    auto [pending, address] = std::move(*begun);
    last_address = address;
    // Port and state have to be read before pending is moved into the task below.
    const auto port = pending.sign_in.listener.port();
    const std::string state = pending.sign_in.state;
    // finish blocks until the browser returns, so it runs on another thread while this one plays
    // the browser. The lambda refers to this fixture; that holds because get() waits for the task
    // before the function returns.
    auto finished = std::async(std::launch::async, [&, p = std::move(pending), limit]() mutable {
      return std::move(p).finish(limit, {}, env);
    });
    // A limit under one second marks the timeout case: no browser comes and finish has to give up
    // by itself. Otherwise the state is sent back unchanged, as it ties the return to this
    // sign-in.
    if (limit >= 1s) {
      EXPECT_EQ(browser_returns(port, "/?code=c0de&state=" + state), "HTTP/1.1 200 OK");
    }
    return finished.get();
  }

  TempDir dir;
  FakeHttpServer google;
  model::MapEnvironment no_env;
  model::MapEnvironment env{{"QIV_GOOGLE_CLIENT_ID", "cid.apps"}};
  SharedSecrets secrets;
  SharedConnections store;
  std::string last_address;
};

TEST_F(Connecting, TheCapabilityIsCheckedBeforeAnyPortOpens) {
  struct Case {
    std::string capability;
    const model::Environment* env;
    ConnectErrorKind kind;
    std::string text;
  };
  // The rows follow the order of the checks in connect: an unknown capability, one that needs no
  // account, then a missing client id.
  const std::vector<Case> cases{
      {"x", &env, ConnectErrorKind::Unknown, "unknown capability `x`"},
      {"web", &env, ConnectErrorKind::NotSetUp, "Web needs no account"},
      {"mail", &no_env, ConnectErrorKind::NotSetUp, "this build of QIV has no sign-in for Google"},
  };
  for (const auto& c : cases) {
    const auto begun = store->connect(c.capability, *c.env);
    ASSERT_FALSE(begun.has_value()) << c.capability;
    EXPECT_EQ(begun.error().kind, c.kind);
    EXPECT_EQ(begun.error().message, c.text);
  }
  // Index 5 is mail; pointing it at a provider the catalog lacks reaches the one check the table
  // cannot.
  Catalog orphaned = store->catalog();
  orphaned.capabilities.at(5).provider = "nowhere";
  auto other = ConnectionStore::open(dir.path(), orphaned, secrets);
  EXPECT_EQ(other->connect("mail", env).error().message, "unknown provider `nowhere`");
}

TEST_F(Connecting, AFinishedSignInRecordsTheAccountItsSecretAndItsToken) {
  auto account = connect_through("Mail");
  ASSERT_TRUE(account.has_value()) << account.error().message;
  // connected_at is copied from the result because the clock decides it; the next check bounds it
  // instead.
  EXPECT_EQ(*account, (Account{.id = "google:1077",
                               .provider = "google",
                               .name = "p@example.com",
                               .scopes = {std::string(kConnectMailScope)},
                               .connected_at = account->connected_at}));
  // In Unix seconds this is a moment in November 2023, so a zero or unset time fails.
  EXPECT_GT(account->connected_at, 1'700'000'000);
  EXPECT_EQ(got(*secrets, "account:google:1077"), "rt-1");
  EXPECT_EQ(store->token_cached("google:1077")->access_token, "at");
  // A second store opened on the same directory reads what save wrote, so equal accounts show that
  // the file is complete.
  EXPECT_EQ(ConnectionStore::open(dir.path(), Catalog::builtin(), secrets)->accounts(), store->accounts());

  const auto requests = google.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto port_at = last_address.find("127.0.0.1%3A") + 12;
  const std::string port = last_address.substr(port_at, last_address.find("%2F", port_at) - port_at);
  EXPECT_TRUE(requests[0].body.starts_with("grant_type=authorization_code&code=c0de&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                           port + "%2F&client_id=cid.apps&code_verifier="))
      << requests[0].body;
  EXPECT_EQ(requests[0].body.find("client_secret"), std::string::npos);
  // The provider's identity scopes come first, then the capability's own, joined by an encoded
  // space.
  EXPECT_NE(last_address.find("&scope=openid+email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.send&"),
            std::string::npos);
}

TEST_F(Connecting, ReconnectingKeepsThePlaceAndGrowsTheScopes) {
  tokens(R"({"sub":"1","email":"one@example.com"})", "rt-one", "");
  ASSERT_THAT(connect_through("mail"), HasValue());
  // A different subject is a different account, so this adds a second one instead of changing the
  // first.
  tokens(R"({"sub":"2"})", "rt-two", "");
  auto second = connect_through("calendar");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "2") << "without an e-mail the subject names the account";
  EXPECT_NE(last_address.find("gmail.send+https"), std::string::npos) << "held scopes are asked again";

  // Back to subject 1, with a new address, no refresh token and an explicit scope list: each of
  // the three takes another path through finish.
  tokens(R"({"sub":"1","email":"renamed@example.com"})", "", "openid " + std::string(kConnectCalendarScope));
  auto again = connect_through("calendar");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  const auto accounts = store->accounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].id, "google:1");
  EXPECT_EQ(accounts[0].name, "renamed@example.com");
  // The held mail scope keeps its place, and the scopes named in the reply are appended in reply
  // order.
  EXPECT_EQ(accounts[0].scopes, (std::vector<std::string>{std::string(kConnectMailScope), "openid", std::string(kConnectCalendarScope)}));
  EXPECT_EQ(accounts[1].id, "google:2");
  EXPECT_EQ(got(*secrets, "account:google:1"), "rt-one") << "a reply without a refresh token keeps the saved one";
}

TEST_F(Connecting, AFailedFinishLeavesWhatItShould) {
  struct Case {
    std::string claims, refresh;
    std::string text;
  };
  // In turn: no id token, an id token without a subject, and a named account with no refresh token
  // in the reply and none saved before.
  const std::vector<Case> cases{
      {"", "rt", "Google did not say which account"},
      {R"({"email":"p@example.com"})", "rt", "Google did not say which account"},
      {R"({"sub":"9"})", "", "Google gave no lasting sign-in; try again"},
  };
  for (const auto& c : cases) {
    tokens(c.claims, c.refresh, "");
    const auto account = connect_through("mail");
    ASSERT_FALSE(account.has_value()) << c.text;
    EXPECT_EQ(account.error().kind, ConnectErrorKind::Provider);
    EXPECT_EQ(account.error().message, c.text);
    EXPECT_TRUE(store->accounts().empty());
    // Neither a secret nor a file may remain, as each case returns before finish writes anything.
    EXPECT_EQ(got(*secrets, "account:google:9"), "<none>");
    EXPECT_FALSE(std::filesystem::exists(dir / "connections.json"));
  }

  // The limit is below one second, so connect_through sends no browser.
  const auto late = connect_through("mail", 100ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "the sign-in was not finished in time");

  // The file cannot be replaced: the account stays in memory, its token in
  // the secrets and the cache.
  std::filesystem::create_directory(dir / "connections.json");
  tokens(R"({"sub":"9"})", "rt-9", "");
  const auto unsaved = connect_through("mail");
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error().kind, ConnectErrorKind::Io);
  EXPECT_EQ(store->accounts().size(), 1u);
  EXPECT_EQ(got(*secrets, "account:google:9"), "rt-9");
  EXPECT_TRUE(store->token_cached("google:9").has_value());
}

// The pairs before it are grant_type, code, redirect_uri, client_id and code_verifier. Form
// encoding turns the space in "s e" into a plus sign.
TEST_F(Connecting, AClientSecretIsTheSixthPair) {
  env.set("QIV_GOOGLE_CLIENT_SECRET", "s e");
  ASSERT_THAT(connect_through("mail"), HasValue());
  EXPECT_TRUE(google.requests().at(0).body.ends_with("&client_secret=s+e")) << google.requests().at(0).body;
}

}  // namespace
}  // namespace qiv::connect

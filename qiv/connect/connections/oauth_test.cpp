/*
 * Checks the page, query and token helpers directly, then the redirect receiver over real loopback
 * sockets. The fixture begins a sign-in, wait() runs wait_for_redirect on a second thread, and the
 * test thread plays the browser through RawClient before it takes the outcome from the future.
 * Both threads share sign_in, so a test changes it before wait() and replaces it only after get()
 * has returned.
 */
#include "qiv/connect/connections/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "qiv/testing/pairing_tokens.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FailsWith;

// A browser's side of one connection to the receiver.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // EXPECT and not ASSERT, which returns from its function and so does not compile in a
    // constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // With this limit a receiver that never closes costs a failed comparison, not a hung run.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  // MSG_NOSIGNAL turns a send on a closed connection into a failed assertion; without it SIGPIPE
  // could end the whole test program.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Everything until the receiver closes (at most 10 s).
  std::string answer() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      // 0 is the receiver's close, a negative value the timeout or a reset. Either way the bytes
      // received so far are returned, so a cut answer shows up in the caller's comparison.
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
};

// Returns a copy, so a test may change its auth_url. The address test expects Google's sign-in
// address, which ties these tests to that provider staying first in the catalogue.
Provider google() {
  Provider provider = Catalog::builtin().providers.at(0);
  return provider;
}

class Receiver : public ::testing::Test {
 protected:
  // Tests that need a further sign-in call this again: emplace destroys the earlier one and closes
  // its listener, so the earlier wait must have ended by then.
  void SetUp() override {
    auto begun = begin_sign_in(google(), "cid", {"A", "B"});
    ASSERT_TRUE(begun.has_value()) << begun.error().message;
    sign_in.emplace(std::move(begun->first));
    address = begun->second;
  }
  // The wait on a thread of its own, with a 30 s deadline.
  std::future<std::expected<std::string, ConnectError>> wait(std::chrono::nanoseconds limit = 30s) {
    // A deferred launch would start the wait only at get(), and ask() would find nobody answering.
    // The future's destructor blocks until the wait ends, so a test that returns early does not
    // leave the thread using a destroyed fixture.
    return std::async(std::launch::async, [this, limit] {
      return wait_for_redirect(*sign_in, later(std::chrono::steady_clock::now(), limit), stop.get_token());
    });
  }
  // The blank line ends the head, so the receiver can answer without waiting out its read time.
  std::string request(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
  std::string ask(std::string_view target) {
    RawClient client(sign_in->listener.port());
    client.send(request(target));
    return client.answer();
  }
  // "code=abc" becomes "/?code=abc&state=" and the current state, so a target built before a
  // second SetUp carries the wrong one.
  std::string state_target(std::string_view query) { return "/?" + std::string(query) + "&state=" + sign_in->state; }

  std::optional<PendingSignIn> sign_in;  // set up by SetUp
  std::string address;
  std::stop_source stop;
};

// The phrase stays "OK" whatever the status: a 404 is expected as "HTTP/1.1 404 OK" with a
// content-length of 0.
std::string page_answer(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + std::string(body);
}

TEST(SignInPages, TheThreePagesHaveTheirLengths) {
  // The markup around a message takes 132 characters: 53 + 132 = 185, 57 + 132 = 189 and 75 + 132
  // = 207.
  EXPECT_EQ(result_page("Connected. You can close this tab and go back to QIV.").size(), 185u);
  EXPECT_EQ(result_page("Not connected. You can close this tab and go back to QIV.").size(), 189u);
  EXPECT_EQ(result_page("This sign-in link is not the one QIV started. Go back to QIV and try again.").size(), 207u);
  EXPECT_EQ(result_page("m"),
            "<!doctype html><meta charset=utf-8><title>QIV</title><body style=\"font:16px system-ui;margin:4em "
            "auto;max-width:32em\"><p>m</p></body>");
}

TEST(SignInQuery, ValuesAreFormDecodedAndTheFirstWins) {
  // "a%2Bb+c" must give "a+b c": were "+" replaced after the percent escapes, the decoded plus
  // would be lost too. A key without "=" has an empty value, which differs from an absent key;
  // "%4" is no full escape and stays as written.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases{
      {"code=a%2Bb+c&state=S", "code", "a+b c"},
      {"code=1&code=2", "code", "1"},
      {"&&code&x=1", "code", ""},
      {"co%64e=x", "code", "x"},
      {"Code=x", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"code=%ff", "code", "\xEF\xBF\xBD"},
      {"code=%4", "code", "%4"},
  };
  for (const auto& [query, key, want] : cases) EXPECT_EQ(query_value(query, key), want) << query;
}

TEST(SignInQuery, IdTokenClaimsAreReadFromThePayload) {
  const auto token = [](std::string_view payload) {
    return "eyJhbGciOiJSUzI1NiJ9." + qiv::testing::base64url_encode(payload) + ".sig";
  };
  EXPECT_EQ(id_token_claim(token(R"({"sub":"1077","email":"p@example.com"})"), "email"), "p@example.com");
  EXPECT_EQ(id_token_claim(token(R"({"sub":"1077"})"), "sub"), "1077");
  // A claim that is a number gives nothing; it is not turned into text.
  EXPECT_EQ(id_token_claim(token(R"({"sub":1077})"), "sub"), std::nullopt);
  EXPECT_EQ(id_token_claim(token("not json"), "sub"), std::nullopt);
  EXPECT_EQ(id_token_claim("a.!!!.c", "sub"), std::nullopt);
  EXPECT_EQ(id_token_claim("nodots", "sub"), std::nullopt);
  // In the raw literal the escape reaches the JSON reader as six characters, while in the expected
  // value the compiler has already made it one letter.
  EXPECT_EQ(id_token_claim(token(R"({"email":"\u00e9@x?>"})"), "email"), "\u00e9@x?>") << "base64url's - and _";
}

TEST_F(Receiver, TheAddressCarriesThePairsInOrderAndAChallengeOfTheVerifier) {
  EXPECT_TRUE(std::regex_match(sign_in->state, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(sign_in->code_verifier, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(sign_in->redirect_uri, "http://127.0.0.1:" + std::to_string(sign_in->listener.port()) + "/");
  const std::string challenge = pkce_challenge(sign_in->code_verifier);
  EXPECT_EQ(challenge.size(), 43u);
  // The port is part of the encoded redirect address, so the listener has to be bound before this
  // text can be built.
  EXPECT_EQ(address, "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=cid"
                     "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(sign_in->listener.port()) +
                     "%2F&scope=openid+email+A+B&state=" + sign_in->state + "&code_challenge=" + challenge +
                     "&code_challenge_method=S256&access_type=offline&include_granted_scopes=true&prompt=consent");
  // RFC 7636's own example pair.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // The first sign-in still holds its listener here, so the system cannot give the second the same
  // port.
  auto second = begin_sign_in(google(), "cid", {"openid", "A"});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->first.state, sign_in->state);
  EXPECT_NE(second->first.code_verifier, sign_in->code_verifier);
  EXPECT_NE(second->first.listener.port(), sign_in->listener.port());
  EXPECT_NE(second->second.find("&scope=openid+email+A&"), std::string::npos) << "each scope once";

  Provider queried = google();
  // An auth_url that already has a query is continued with "&"; a second "?" would spoil the first
  // pair's value.
  queried.oauth.auth_url = "https://example.com/auth?hd=x";
  EXPECT_TRUE(begin_sign_in(queried, "cid", {})->second.starts_with("https://example.com/auth?hd=x&response_type=code&"));
  // Without a scheme and host there is nothing to open, so beginning fails and the message names
  // the field at fault.
  queried.oauth.auth_url = "/o/oauth2/v2/auth";
  const auto relative = begin_sign_in(queried, "cid", {});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind, ConnectErrorKind::Provider);
  EXPECT_TRUE(relative.error().message.starts_with("auth_url: ")) << relative.error().message;
}

TEST_F(Receiver, ACodeWithItsStateIsAnsweredWithTheConnectedPage) {
  auto waited = wait();
  // Neither this request nor the next ends the wait: a browser may ask for an icon by itself, and
  // the real return must still get through. The third shows that the path is ignored and the first
  // code wins.
  EXPECT_EQ(ask("/favicon.ico"), page_answer(404, ""));
  EXPECT_EQ(ask(state_target("x=1")), page_answer(404, "")) << "state alone is no return";
  EXPECT_EQ(ask("/other/path?code=a%2Bb+c&code=2&state=" + sign_in->state),
            page_answer(200, result_page("Connected. You can close this tab and go back to QIV.")));
  auto code = waited.get();
  ASSERT_TRUE(code.has_value()) << code.error().message;
  EXPECT_EQ(*code, "a+b c");
}

TEST_F(Receiver, AReturnAddressGetsASeeOther) {
  // Set before wait(), because the waiting thread reads it when it answers.
  sign_in->return_address = "https://accounts.example/signed-in";
  auto waited = wait();
  EXPECT_EQ(ask(state_target("code=abc")), "HTTP/1.1 303 See Other\r\nlocation: https://accounts.example/signed-in\r\n"
                                           "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(waited.get().value_or("failed"), "abc");
}

TEST_F(Receiver, RefusalsAndForeignStatesEndTheWait) {
  struct Case {
    std::string target;  // "{state}" stands for the sign-in's state
    int status;
    std::string page;
    ConnectErrorKind kind;
    std::string text;
  };
  const std::string mismatch = "This sign-in link is not the one QIV started. Go back to QIV and try again.";
  // The order of the checks shows here: the state comes first, so an error without it is a
  // mismatch and not a refusal, and an error outranks a code sent with it. A missing state counts
  // as a wrong one.
  const std::vector<Case> cases{
      {"/?error=access_denied&state={state}", 200, "Not connected. You can close this tab and go back to QIV.",
       ConnectErrorKind::Cancelled, "the sign-in was not allowed (access_denied)"},
      {"/?code=abc&error=x&state={state}", 200, "Not connected. You can close this tab and go back to QIV.",
       ConnectErrorKind::Cancelled, "the sign-in was not allowed (x)"},
      {"/?code=abc&state=other", 400, mismatch, ConnectErrorKind::Provider, "the sign-in came back with another state"},
      {"/?code=abc", 400, mismatch, ConnectErrorKind::Provider, "the sign-in came back with another state"},
      {"/?error=x", 400, mismatch, ConnectErrorKind::Provider, "the sign-in came back with another state"},
  };
  for (const auto& c : cases) {
    // Each case ends its wait, so each gets a new sign-in; the target is filled in afterwards
    // because the state is new as well.
    SetUp();
    SCOPED_TRACE(c.target);
    auto waited = wait();
    std::string target = c.target;
    // 7 is the length of "{state}".
    if (const auto at = target.find("{state}"); at != std::string::npos) target.replace(at, 7, sign_in->state);
    EXPECT_EQ(ask(target), page_answer(c.status, result_page(c.page)));
    auto outcome = waited.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().message, c.text);
  }
}

TEST_F(Receiver, ATargetThatMakesNoAddressEndsTheWaitUnanswered) {
  auto waited = wait();
  RawClient client(sign_in->listener.port());
  // 99999 is above the highest port, 65535, so the target cannot be read as an address.
  client.send("GET :99999 HTTP/1.1\r\n\r\n");
  // Silence until the client's own timeout would also read as empty; the outcome below tells the
  // two apart.
  EXPECT_EQ(client.answer(), "");
  auto outcome = waited.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ConnectErrorKind::Provider);
  EXPECT_EQ(outcome.error().message, "invalid port number");
}

TEST_F(Receiver, HeadsAreReadUpToTheirBlankLineOr8KiB) {
  auto waited = wait();
  {
    RawClient split(sign_in->listener.port());
    // Apart in time, so that the head reaches the receiver in separate reads.
    split.send("GET /?code=first");
    std::this_thread::sleep_for(50ms);
    split.send("&state=" + sign_in->state + " HTTP/1.1\r\n");
    std::this_thread::sleep_for(50ms);
    split.send("\r\n");
    EXPECT_TRUE(split.answer().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(waited.get().value_or("failed"), "first");

  SetUp();
  waited = wait();
  RawClient large(sign_in->listener.port());
  // 60 characters are "GET " (4), the target (2 + 8 + 7 + 32 = 49) and " HTTP/1" (7). The filler
  // therefore runs on in the first line, and no blank line ever comes: only the size limit can
  // make the receiver act, with the target already whole.
  large.send(request(state_target("code=big")).substr(0, 60) + "X-Long: " + std::string(9 * 1024, 'a'));
  EXPECT_TRUE(large.answer().starts_with("HTTP/1.1 200 OK\r\n")) << "handled from its first line";
  EXPECT_EQ(waited.get().value_or("failed"), "big");
}

TEST_F(Receiver, AnIdleConnectionIsAnswered404AfterTwoSeconds) {
  auto waited = wait();
  RawClient idle(sign_in->listener.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.answer(), page_answer(404, ""));
  // The clock starts after the connection is made, so slightly less than 2 s may be measured; 1900
  // ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(ask(state_target("code=later")), page_answer(200, result_page("Connected. You can close this tab and go back to QIV.")));
  EXPECT_EQ(waited.get().value_or("failed"), "later");
}

TEST_F(Receiver, ManyIdleConnectionsDoNotHoldUpTheReturn) {
  auto waited = wait();
  // Held by pointer because a copied RawClient would share its descriptor, and the destructor of
  // one would close it for the other.
  std::vector<std::unique_ptr<RawClient>> idle;
  // 200 is far above the 16 connections kept open, so silent ones must give way for the request
  // below to be read in time.
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawClient>(sign_in->listener.port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ask(state_target("code=through")).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "not behind the idle connections' 2 s";
  EXPECT_EQ(waited.get().value_or("failed"), "through");
}

TEST_F(Receiver, TheWaitEndsAtItsDeadlineOrOnStop) {
  auto waited = wait(200ms);
  auto outcome = waited.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "the sign-in was not finished in time");

  // The same sign-in serves again: a wait that ran out leaves the listener open.
  waited = wait();
  // The stop comes once the wait is under way (one asked before it begins
  // ends it the same way, so a slow start cannot make this pass wrongly).
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  EXPECT_THAT(waited.get(), FailsWith(ConnectErrorKind::Cancelled));
}

}  // namespace
}  // namespace qiv::connect

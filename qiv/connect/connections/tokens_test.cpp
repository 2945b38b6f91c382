/*
 * Runs the token calls against a fake HTTP server on the loopback host and checks both sides: the
 * request that goes out and what is made of the answer. The fixture points the built-in Google
 * provider at that server and gives the transport a manual clock, so expected expiries can be
 * worked out to the millisecond. A test sets the reply with answer(), makes the call, and then
 * looks at the result or at the requests the server recorded.
 */
#include "qiv/connect/connections/tokens.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/expected.hpp"
#include "qiv/testing/fake_http_server.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FailsWith;
using qiv::testing::FakeHttpServer;
using qiv::testing::Reply;

// Google's provider with its endpoints at a loopback stand-in.
Provider provider_at(const FakeHttpServer& server) {
  // The provider is returned as a copy, since the catalog it comes from is a temporary that ends
  // with this statement. value() and at(0) throw if the origin is not accepted or the catalog is
  // empty, so a broken setup does not go unnoticed.
  return Catalog::builtin(GoogleAddresses::with_endpoint_origin(server.url("")).value())
      .providers.at(0);
}

// server and clock are declared above transport and google because those two are built from them;
// the order must stay.
class TokenEndpoint : public ::testing::Test {
 protected:
  // A later call takes the place of the earlier reply, which lets one test go through several
  // answers. status and body are captured by value because the handler runs after this function
  // has returned.
  void answer(unsigned status, std::string body) {
    server.on("POST", "/token", [status, body](const auto&) {
      return Reply::whole(status, body, {{"Content-Type", "application/json"}});
    });
  }
  // transport and google are read at the time of the call, so a test can change
  // google.oauth.token_url first and have it take effect.
  std::expected<TokenReply, ConnectError> exchange(const FormPairs& form = {{"grant_type", "authorization_code"}}) {
    return request_tokens(transport, google, form);
  }

  FakeHttpServer server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  OAuthTransport transport = oauth_transport(clock);
  Provider google = provider_at(server);
};

TEST_F(TokenEndpoint, TheFormGoesOutInOrderAndEncodedAsTheUrlStandardWritesIt) {
  answer(200, R"({"access_token":"at"})");
  ASSERT_THAT(exchange({{"grant_type", "authorization_code"}, {"code", "4/a+b c*d~e"}, {"redirect_uri",
                                                                                       "http://127.0.0.1:5/"}}),
              qiv::testing::HasValue());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // Traced for the code "4/a+b c*d~e": the slash becomes %2F, the plus %2B, the space a plus, the
  // star stays and the tilde becomes %7E. A plus left as it is would be read back as a space.
  EXPECT_EQ(requests[0].body,
            "grant_type=authorization_code&code=4%2Fa%2Bb+c*d%7Ee&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F");
}

TEST_F(TokenEndpoint, AnAnswerIsReadIntoATokenReply) {
  answer(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3599,"scope":"openid  email","id_token":"x.y.z","token_type":"Bearer"})");
  auto reply = exchange();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->access_token, "at");
  EXPECT_EQ(reply->refresh_token, "rt");
  // 3599 seconds are 3599000 milliseconds. The clock is not advanced in between, so it still shows
  // the time at which the reply was read.
  EXPECT_EQ(reply->expires_at_unix_ms, clock->unix_ms() + 3'599'000);
  // The double space in the scope text must not produce an empty scope.
  EXPECT_EQ(reply->scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(reply->id_token, "x.y.z");

  answer(200, R"({"access_token":"only"})");
  reply = exchange();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (TokenReply{.access_token = "only",
                                .refresh_token = std::nullopt,
                                .expires_at_unix_ms = std::nullopt,
                                .scopes = {},
                                .id_token = std::nullopt}));

  // None of these is a whole, non-negative number. The reply is still accepted and just has no
  // expiry.
  for (const std::string expires : {R"("3599")", "3599.5", "-1", "null", "true"}) {
    answer(200, R"({"access_token":"at","expires_in":)" + expires + "}");
    reply = exchange();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->expires_at_unix_ms, std::nullopt) << expires;
  }
  // Zero is a real expiry, unlike a missing one: it falls on the reading time, so such a token is
  // not fresh. The other members have the wrong type and must read as absent.
  answer(200, R"({"access_token":"at","expires_in":0,"refresh_token":5,"id_token":[],"scope":7})");
  reply = exchange();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->expires_at_unix_ms, clock->unix_ms());
  EXPECT_EQ(reply->refresh_token, std::nullopt);
  EXPECT_EQ(reply->id_token, std::nullopt);
  EXPECT_TRUE(reply->scopes.empty());
}

TEST_F(TokenEndpoint, FreshnessKeepsAMinuteInHand) {
  TokenReply reply;
  reply.access_token = "at";
  EXPECT_TRUE(reply.fresh(*clock)) << "no expiry is always fresh";
  // With 61 seconds left the token is fresh. One second later 60 are left, which is no longer more
  // than the margin.
  reply.expires_at_unix_ms = clock->unix_ms() + 61'000;
  EXPECT_TRUE(reply.fresh(*clock));
  clock->advance(1s);
  EXPECT_FALSE(reply.fresh(*clock)) << "60 s left";
  // The expiry now lies 60 seconds in the past (61 - 1 - 120), which would show a remainder that
  // wraps around as a fresh token.
  clock->advance(120s);
  EXPECT_FALSE(reply.fresh(*clock)) << "already expired";
}

TEST_F(TokenEndpoint, RefusalsCarryTheProvidersReason) {
  struct Case {
    unsigned status;
    std::string body;
    ConnectErrorKind kind;
    std::string text;
  };
  // The cases go down the fallbacks for the reason: the description, then the error code, then the
  // fixed words when the body is no JSON, is empty or has a number for `error`. They also set 4xx
  // against other statuses, and the last two are 200 answers without a usable token.
  const std::vector<Case> cases{
      {400, R"({"error":"invalid_grant","error_description":"Bad Request: code was already redeemed"})",
       ConnectErrorKind::Refused, "Google refused the sign-in (400 Bad Request): Bad Request: code was already redeemed"},
      {400, R"({"error":"invalid_grant"})", ConnectErrorKind::Refused,
       "Google refused the sign-in (400 Bad Request): invalid_grant"},
      {401, "<html><body>no</body></html>", ConnectErrorKind::Refused,
       "Google refused the sign-in (401 Unauthorized): no reason given"},
      {503, "", ConnectErrorKind::Provider, "Google refused the sign-in (503 Service Unavailable): no reason given"},
      {302, R"({"error":7})", ConnectErrorKind::Provider, "Google refused the sign-in (302 Found): no reason given"},
      {599, "{}", ConnectErrorKind::Provider, "Google refused the sign-in (599 <unknown status code>): no reason given"},
      {200, "not json", ConnectErrorKind::Provider, "no access token in the reply"},
      {200, R"({"access_token":5})", ConnectErrorKind::Provider, "no access token in the reply"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    const auto reply = exchange();
    // Stops the test here, because asking a reply that holds a value for its error is undefined.
    ASSERT_FALSE(reply.has_value()) << c.text;
    EXPECT_EQ(reply.error().kind, c.kind) << c.text;
    EXPECT_EQ(reply.error().message, c.text);
  }
}

TEST_F(TokenEndpoint, NoAnswerIsAnHttpFailure) {
  qiv::testing::ClosedPort closed;
  google.oauth.token_url = closed.url("/token");
  EXPECT_THAT(exchange(), FailsWith(ConnectErrorKind::Http));
  // The address rule turns this down before anything is sent, so the test needs no network. The
  // kind is the same as for the closed port above.
  google.oauth.token_url = "http://example.com/token";
  EXPECT_THAT(exchange(), FailsWith(ConnectErrorKind::Http)) << "plain http only to a loopback host";
}

TEST_F(TokenEndpoint, ARefreshSendsThreePairsOrFourWithASecretAndNothingWithoutAClient) {
  answer(200, R"({"access_token":"new"})");
  // The environments are passed in so that variables set on the machine running the test cannot
  // change the outcome.
  model::MapEnvironment none;
  EXPECT_EQ(refresh_tokens(transport, google, "rt", {}, none).error().message, "no client for Google");
  EXPECT_TRUE(server.requests().empty());

  model::MapEnvironment id{{"QIV_GOOGLE_CLIENT_ID", "cid"}};
  ASSERT_THAT(refresh_tokens(transport, google, "1//r t", {}, id), qiv::testing::HasValue());
  model::MapEnvironment both{{"QIV_GOOGLE_CLIENT_ID", "cid"}, {"QIV_GOOGLE_CLIENT_SECRET", "sec"}};
  ASSERT_THAT(refresh_tokens(transport, google, "rt", {}, both), qiv::testing::HasValue());
  // Two requests, not three: the call without a client id left none behind. The slashes and the
  // space of "1//r t" arrive as 1%2F%2Fr+t.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=1%2F%2Fr+t&client_id=cid");
  EXPECT_EQ(requests[1].body, "grant_type=refresh_token&refresh_token=rt&client_id=cid&client_secret=sec");
}

}  // namespace
}  // namespace qiv::connect

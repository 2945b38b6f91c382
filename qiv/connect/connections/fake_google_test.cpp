// The sign-in, refresh and disconnection against Google's stand-in
// (fake_google.py: oauthlib's authorization server, PKCE S256), with a test
// browser that follows the sign-in address to the receiver.
#include <gtest/gtest.h>

#include <future>

#include "qiv/connect/connections/disconnect.hpp"
#include "qiv/connect/connections/store.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/testing/fake_google/fake_google.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;

const std::string kFakeGoogleMailScope = "https://www.googleapis.com/auth/gmail.send";
const std::string kFakeGoogleCalendarScope = "https://www.googleapis.com/auth/calendar.events";

// sign_in plays both sides of the flow: the store's pending connection waits on a second thread
// while the test's browser walks the address on this one. last_page keeps what the browser got at
// the end. The tests change the fake's behaviour through its modes and read back the requests it
// saw.
class AgainstTheFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty origin ends the test here, before a catalogue is built from it.
    ASSERT_FALSE(google.origin().empty());
    secrets = SecretStore::open(dir.path(), env).value();
    store = ConnectionStore::open(
        dir.path(), Catalog::builtin(GoogleAddresses::with_endpoint_origin(google.origin()).value()), secrets);
  }
  // Begins the capability's sign-in, lets the browser through the fake (or
  // has `before` change the pending sign-in first) and finishes.
  std::expected<Account, ConnectError> sign_in(std::string_view capability,
                                               const std::function<void(PendingConnection&)>& before = {}) {
    auto begun = store->connect(capability, env);
    if (!begun) return std::unexpected(begun.error());
    auto [pending, address] = std::move(*begun);
    last_address = address;
    // The change must come before the move below, which hands the pending sign-in to the other
    // thread.
    if (before) before(pending);
    // finish blocks until the browser arrives, so it needs its own thread. With a deferred launch
    // it would start only at get(), after follow, and nobody would answer the browser. The port is
    // already listening at this point, so a browser that comes first waits in the socket's queue.
    auto finished = std::async(std::launch::async, [&, p = std::move(pending)]() mutable {
      return std::move(p).finish(20s, {}, env);
    });
    last_page = google.follow(address);
    // Waits for the thread, which uses `env` by reference, and hands on its result.
    return finished.get();
  }

  qiv::testing::FakeGoogle google;
  qiv::testing::TempDir dir;
  model::MapEnvironment env{{"QIV_GOOGLE_CLIENT_ID", "cid.apps"}};
  SharedSecrets secrets;
  SharedConnections store;
  std::string last_address;
  std::string last_page;
};

// Follows one account through first sign-in, widening to a second capability, and a token refresh.
TEST_F(AgainstTheFake, OauthlibTakesTheSignInAndItsChallenge) {
  auto account = sign_in("mail");
  ASSERT_TRUE(account.has_value()) << account.error().message;
  EXPECT_EQ(last_page, "HTTP/1.1 200 OK");
  EXPECT_EQ(account->id, "google:1077");
  EXPECT_EQ(account->name, "person@example.com");
  EXPECT_EQ(account->scopes, (std::vector<std::string>{"openid", "email", kFakeGoogleMailScope}));

  const Json seen = google.seen();
  ASSERT_EQ(seen["authorize"].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : seen["authorize"][0].items()) keys.push_back(key);
  // The first seven keys are those begin_sign_in writes itself; the last three are the provider's
  // own parameters, appended after them.
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                            "code_challenge", "code_challenge_method", "access_type",
                                            "include_granted_scopes", "prompt"}));
  EXPECT_EQ(seen["authorize"][0]["scope"], "openid email " + kFakeGoogleMailScope);
  EXPECT_TRUE(seen["token"][0].get<std::string>().starts_with("grant_type=authorization_code&code="));

  // Reconnecting for the calendar asks for what the account holds and more.
  auto again = sign_in("calendar");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The same Google account signed in twice stays one entry, now serving the calendar too.
  EXPECT_EQ(store->accounts().size(), 1u);
  EXPECT_EQ(google.seen()["authorize"][1]["scope"], "openid email " + kFakeGoogleMailScope + " " + kFakeGoogleCalendarScope);
  EXPECT_TRUE(store->account_for_capability(*store->catalog().find_capability("calendar")));

  // The refresh grant at the same fake.
  const Provider& provider = *store->catalog().provider("google");
  // The refresh token is the secret kept under "account:" and the account's id.
  auto refreshed = refresh_tokens(store->transport(), provider, secrets->get("account:google:1077")->value(), {}, env);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  EXPECT_FALSE(refreshed->access_token.empty());
}

TEST_F(AgainstTheFake, AWrongVerifierIsRefused) {
  // The address already carries the challenge of the original verifier, so authorisation succeeds
  // and the mismatch shows only when the code is exchanged. The replacement has 64 characters like
  // the real one, which leaves the content as the only difference.
  const auto account = sign_in("mail", [](PendingConnection& p) { p.sign_in.code_verifier.assign(64, 'a'); });
  ASSERT_FALSE(account.has_value());
  EXPECT_EQ(account.error().kind, ConnectErrorKind::Refused);
  EXPECT_EQ(account.error().message, "Google refused the sign-in (400 Bad Request): invalid_grant");
  // A refused exchange must not leave an account behind.
  EXPECT_TRUE(store->accounts().empty());
}

TEST_F(AgainstTheFake, EachWayTheSignInGoesWrongSaysSo) {
  struct Case {
    Json modes;
    std::string outcome;  // the account's name, or the error
  };
  // The first two cases fail at authorisation, so the third sets it back to grant, and the later
  // ones vary the token answer alone. Without an email the account is still made, named by its
  // number 1077.
  const std::vector<Case> cases{
      {{{"authorize", "deny"}}, "error the sign-in was not allowed (access_denied)"},
      {{{"authorize", "wrong_state"}}, "error the sign-in came back with another state"},
      {{{"authorize", "grant"}, {"token", "no_id_token"}}, "error Google did not say which account"},
      {{{"token", "no_refresh_token"}}, "error Google gave no lasting sign-in; try again"},
      {{{"token", "not_json"}}, "error no access token in the reply"},
      {{{"token", "unavailable"}}, "error Google refused the sign-in (503 Service Unavailable): no reason given"},
      {{{"token", "no_email"}}, "account 1077"},
  };
  for (const auto& c : cases) {
    google.set(c.modes);
    const auto account = sign_in("mail");
    EXPECT_EQ(account ? "account " + account->name : "error " + account.error().message, c.outcome) << c.modes.dump();
  }
  // Fewer scopes granted than asked: an account, but one that does not serve Mail.
  store->accounts_remove("google:1077");
  // Token goes back to grant after the last case, leaving the reduced scopes as the only thing out
  // of the ordinary.
  google.set({{"authorize", "fewer_scopes"}, {"token", "grant"}});
  ASSERT_TRUE(sign_in("mail").has_value());
  // Serving depends on the scopes granted, not on the capability the sign-in was started for.
  EXPECT_FALSE(store->account_for_capability(*store->catalog().find_capability("mail")));
}

TEST_F(AgainstTheFake, ARevocationGoogleDoesNotConfirmIsLoggedAndToldHonestly) {
  struct Case {
    std::string mode;
    bool revoked;
  };
  for (const auto& c : std::vector<Case>{{"ok", true}, {"bad_request", true}, {"error", false}, {"drop", false}}) {
    // Each pass signs in anew because the one before it disconnected the account.
    ASSERT_TRUE(sign_in("mail").has_value()) << c.mode;
    google.set({{"revoke", c.mode}});
    // Capturing starts after the sign-in, so the log holds only what the disconnection writes.
    const qiv::testing::LogCapture log;
    auto gone = capability_disconnect_run("mail", store, {}, env);
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
    EXPECT_EQ(gone->revoked, c.revoked) << c.mode;
    // Comparing two booleans checks both directions: the line is there when the revocation is
    // unconfirmed and missing when it is confirmed.
    EXPECT_EQ(log.text().find("revoke google:1077: ") != std::string::npos, !c.revoked) << c.mode << log.text();
    EXPECT_EQ(disconnected_reply(*gone).find("did not confirm") != std::string::npos, !c.revoked) << c.mode;
    EXPECT_TRUE(store->accounts().empty());
  }
  // One request per case: a failed revocation is not tried again.
  EXPECT_EQ(google.seen()["revoke"].size(), 4u);
}

}  // namespace
}  // namespace qiv::connect

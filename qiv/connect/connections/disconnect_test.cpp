/*
 * Exercises letting an account go, the capability rows and the reply texts against a scripted HTTP
 * server. The fixture opens real secret and connection stores in a temporary directory, gives them
 * two Google accounts with one scope each, and points the catalogue's Google addresses at that
 * server. A test can thus compare the request sent with what is left in the account list, the
 * secrets, the token cache and the file. Tests that loop over cases call SetUp again by hand,
 * because each pass removes an account.
 */
#include "qiv/connect/connections/disconnect.hpp"

#include <gtest/gtest.h>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/connect/secrets/secrets_test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using qiv::connect::testing::got;
using qiv::testing::FailsWith;
using qiv::testing::FakeHttpServer;
using qiv::testing::Reply;
using qiv::testing::TempDir;

const std::string kDisconnectMailScope = "https://www.googleapis.com/auth/gmail.send";
const std::string kDisconnectCalendarScope = "https://www.googleapis.com/auth/calendar.events";

class Disconnecting : public ::testing::Test {
 protected:
  // The order matters: the catalogue takes the server's address, and the store is opened with both
  // the catalogue and the secrets. A repeated call opens new stores over the same directory and
  // puts both accounts back.
  void SetUp() override {
    secrets = SecretStore::open(dir.path(), no_env).value();
    catalog = Catalog::builtin(GoogleAddresses::with_endpoint_origin(google.url("")).value());
    store = ConnectionStore::open(dir.path(), catalog, secrets);
    add("google:1", "one@example.com", {kDisconnectMailScope});
    add("google:2", "two@example.com", {kDisconnectCalendarScope});
    // Saved here so that a store opened afresh from the same directory starts from both accounts.
    ASSERT_THAT(store->save(), qiv::testing::HasValue());
    revoke_answers(200);
  }
  // Fills the three places a disconnection must clear: the account list, the secret "account:{id}"
  // and the token cache. `id` is copied into the account rather than moved because the two later
  // steps still use it.
  void add(std::string id, std::string name, std::vector<std::string> scopes) {
    store->account_put({.id = id, .provider = "google", .name = name, .scopes = std::move(scopes), .connected_at = 7});
    ASSERT_THAT(secrets->put("account:" + id, "rt-" + id), qiv::testing::HasValue());
    TokenReply reply;
    reply.access_token = "at";
    store->token_cache(id, reply);
  }
  // `status` is captured by value because the handler runs after this call has returned.
  void revoke_answers(unsigned status) {
    google.on("POST", "/revoke", [status](const auto&) { return Reply::whole(status, "{}"); });
  }
  std::vector<std::string> ids(const ConnectionStore& s) {
    std::vector<std::string> out;
    for (const auto& a : s.accounts()) out.push_back(a.id);
    return out;
  }

  // Members are destroyed from the last to the first, so the store goes before the secrets, the
  // server and the directory it works with.
  TempDir dir;
  FakeHttpServer google;
  model::MapEnvironment no_env;
  // The client id is what separates a row in state connect from an unavailable one; `no_env` lacks
  // it.
  model::MapEnvironment env{{"QIV_GOOGLE_CLIENT_ID", "cid"}};
  SharedSecrets secrets;
  Catalog catalog;
  SharedConnections store;
};

// "google" fits both accounts and must give the first, google:1. "calendar" must give google:2,
// the one holding the calendar scope.
TEST_F(Disconnecting, AnAccountIsFoundByProviderCapabilityOrId) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"google", "google:1"}, {"calendar", "google:2"}, {"google:2", "google:2"}};
  for (const auto& [name, want] : cases) {
    SetUp();
    auto gone = capability_disconnect_run(name, store, {}, env);
    ASSERT_TRUE(gone.has_value()) << name << ": " << gone.error().message;
    EXPECT_EQ(gone->account.id, want);
    EXPECT_TRUE(gone->revoked);
    EXPECT_EQ(got(*secrets, "account:" + want), "<none>");
    EXPECT_EQ(store->token_cached(want), std::nullopt);
    EXPECT_EQ(ids(*store).size(), 1u);
    // A second store reads only what was written to disk, so equal lists show that the removal was
    // saved as well.
    EXPECT_EQ(ids(*ConnectionStore::open(dir.path(), catalog, secrets)), ids(*store)) << "the file follows";
  }
  const auto requests = google.requests();
  ASSERT_FALSE(requests.empty());
  // The server lives through all passes, so the last request belongs to the "google:2" case. The
  // colon in its token "rt-google:2" is sent as %3A.
  EXPECT_EQ(requests.back().body, "token=rt-google%3A2&client_id=cid");

  EXPECT_THAT(capability_disconnect_run("nobody", store), FailsWith(ConnectErrorKind::NotConnected));
  EXPECT_EQ(capability_disconnect_run("nobody", store).error().message, "`nobody` is not connected");
  EXPECT_EQ(capability_disconnect_run("mail", nullptr).error().message, "this app connects no accounts");
}

TEST_F(Disconnecting, AFailedRevocationIsLoggedAndToldHonestly) {
  struct Case {
    unsigned status;  // 0: nothing answers
    bool revoked;
    std::string logged;
  };
  // For status 0 only the start of the log line is compared, as the rest is the transport's own
  // wording.
  const std::vector<Case> cases{
      {200, true, ""}, {400, true, ""}, {500, false, "revoke google:1: Google answered 500 to the revoke"},
      {0, false, "revoke google:1: "}};
  for (const auto& c : cases) {
    SetUp();
    qiv::testing::LogCapture log("warn");
    // Declared outside the `if` so that the closed port is held until the disconnection has run.
    std::optional<qiv::testing::ClosedPort> closed;
    if (c.status == 0) {
      closed.emplace();
      catalog.providers[0].oauth.revoke_url = closed->url("/revoke");
      // The store is opened again so that it works with the changed revoke address; the next SetUp
      // would build the catalogue anew.
      store = ConnectionStore::open(dir.path(), catalog, secrets);
    } else {
      revoke_answers(c.status);
    }
    auto gone = capability_disconnect_run("mail", store, {}, env);
    ASSERT_TRUE(gone.has_value()) << c.status;
    EXPECT_EQ(gone->revoked, c.revoked) << c.status;
    // The account and its secret must be gone in every case, including those where the provider
    // did not confirm.
    EXPECT_EQ(ids(*store), std::vector<std::string>{"google:2"});
    EXPECT_EQ(got(*secrets, "account:google:1"), "<none>");
    if (c.logged.empty()) {
      EXPECT_EQ(log.text().find("revoke"), std::string::npos) << log.text();
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_EQ(disconnected_json(*gone).dump(),
              R"({"id":"google:1","provider":"google","name":"one@example.com","scopes":[")" + kDisconnectMailScope +
                  R"("],"connected_at":7,"revoked":)" + (c.revoked ? "true" : "false") + "}");
    EXPECT_EQ(disconnected_reply(*gone),
              c.revoked ? "Disconnected one@example.com. QIV's access is revoked; every capability it served needs "
                          "connecting again."
                        : "Disconnected one@example.com here, but Google did not confirm that QIV's access is "
                          "revoked: remove it in your Google account.");
  }
}

// With no refresh token there is nothing to revoke: the result counts as revoked although the
// server sees no request.
TEST_F(Disconnecting, WithoutAStoredTokenNothingIsSent) {
  ASSERT_THAT(secrets->remove("account:google:1"), qiv::testing::HasValue());
  auto gone = capability_disconnect_run("google:1", store, {}, env);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->revoked);
  EXPECT_TRUE(google.requests().empty());
}

// The namespaces are given as files, web, mail, yet web comes before files, since rows follow the
// catalogue. Mail is ready even without a client id, because an account already serves it.
TEST_F(Disconnecting, EachCapabilityHasItsRow) {
  const std::vector<std::string> namespaces{"files", "web", "mail"};
  auto rows = capability_rows(*store, namespaces, no_env);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "web");
  EXPECT_EQ(rows[1].id, "files");
  EXPECT_EQ(rows[2], (CapabilityRow{.id = "mail", .label = "Mail", .says = "send email from your account",
                                    .provider = "Google", .account = "one@example.com",
                                    .state = CapabilityState::ready, .why = std::nullopt}));
  EXPECT_EQ(rows[3].state, CapabilityState::ready);
  const auto bare = catalog_capability_rows(catalog, namespaces);
  EXPECT_EQ(bare, (std::vector<CapabilityRow>{rows[0], rows[1]})) << "without a store: only those without a provider";

  store->accounts_remove("google:2");
  // Without namespaces the rows lacking a provider drop out, leaving mail at 0 and calendar at 1.
  rows = capability_rows(*store, {}, no_env);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].state, CapabilityState::unavailable);
  EXPECT_EQ(rows[1].why, "this build of QIV cannot sign in to Google yet");
  EXPECT_EQ(capability_rows(*store, {}, env)[1].state, CapabilityState::connect);

  // Absent values are left out of the record rather than written as null: no "account" here, no
  // "why" in the next one, and "switch" only when true.
  EXPECT_EQ(capability_view_json({rows[1], false, false}).dump(),
            R"({"id":"calendar","label":"Calendar","says":"see your events and add new ones","state":"unavailable","why":"this build of QIV cannot sign in to Google yet","provider":"Google","added":false})");
  EXPECT_EQ(capability_view_json({rows[0], false, true}).dump(),
            R"({"id":"mail","label":"Mail","says":"send email from your account","state":"ready","provider":"Google","account":"one@example.com","added":false,"switch":true})");
}

}  // namespace
}  // namespace qiv::connect

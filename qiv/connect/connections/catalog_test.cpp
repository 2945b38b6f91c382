/*
 * Pins the built-in catalog field by field, then checks the lookups over it, how an OAuth record
 * takes its client id and secret from an environment, how catalog text is parsed, and which
 * origins may stand in for Google's endpoints. Each test builds its own catalog or catalogs, so
 * the tests share no state and can run in any order. Environments are MapEnvironment objects
 * filled in place, which keeps the variables of the machine running the tests out of the results.
 */
#include "qiv/connect/connections/catalog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qiv/testing/expected.hpp"

namespace qiv::connect {
namespace {

using qiv::testing::FailsWith;

// A lookup that finds nothing becomes the text "none", so the tables below can state hits and
// misses in one column and a failure prints ids instead of pointers.
std::string found_id(const Capability* capability) { return capability == nullptr ? "none" : capability->id; }

TEST(ConnectionCatalog, BuiltinHoldsGoogleAndSevenCapabilitiesInOrder) {
  const Catalog catalog = Catalog::builtin();
  // An ASSERT, since indexing an empty list on the next line would be undefined behaviour.
  ASSERT_EQ(catalog.providers.size(), 1u);
  const Provider& google = catalog.providers[0];
  EXPECT_EQ(google.id, "google");
  EXPECT_EQ(google.label, "Google");
  EXPECT_EQ(google.oauth.auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(google.oauth.token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(google.oauth.revoke_url, "https://oauth2.googleapis.com/revoke");
  EXPECT_EQ(google.oauth.client_id, "");
  EXPECT_EQ(google.oauth.client_id_env, "QIV_GOOGLE_CLIENT_ID");
  EXPECT_EQ(google.oauth.client_secret, std::nullopt);
  EXPECT_EQ(google.oauth.client_secret_env, "QIV_GOOGLE_CLIENT_SECRET");
  EXPECT_EQ(google.oauth.identity_scopes, (std::vector<std::string>{"openid", "email"}));
  // Joining key and value in iteration order lets one comparison cover content and order. Google
  // gives a refresh token for access_type=offline, and prompt=consent makes it do so on a repeated
  // sign-in too; PendingConnection::finish relies on having one.
  std::vector<std::string> param_order;
  for (const auto& [key, value] : google.oauth.params) param_order.push_back(key + "=" + value);
  EXPECT_EQ(param_order,
            (std::vector<std::string>{"access_type=offline", "include_granted_scopes=true", "prompt=consent"}));

  // An empty provider, service or scopes cell stands for something the capability does not have.
  struct Row {
    std::string id, label, says, tools, provider, service, scopes;
  };
  // The order is part of the contract: mail sits at index 5, and both the origin test below and
  // the connect tests reach it with at(5).
  const std::vector<Row> rows{
      {"web", "Web", "search the web and read pages", "web", "", "", ""},
      {"files", "Files", "read and write files in the project folder", "files", "", "", ""},
      {"browser", "Browser", "open sites, click and type in them", "browser", "", "", ""},
      {"computer", "Computer", "use the apps on this computer, one agent at a time", "computer", "", "", ""},
      {"code", "Run code", "run programs on the project's files, without network", "code", "", "", ""},
      {"mail", "Mail", "send email from your account", "mail", "google", "google.mail",
       "https://www.googleapis.com/auth/gmail.send"},
      {"calendar", "Calendar", "see your events and add new ones", "calendar", "google", "google.calendar",
       "https://www.googleapis.com/auth/calendar.events"},
  };
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(catalog.capabilities.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& c = catalog.capabilities[i];
    const auto& want = rows[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(c.id, want.id);
    EXPECT_EQ(c.label, want.label);
    EXPECT_EQ(c.says, want.says);
    // The whole list is compared, so a second tool would fail. builtin_row matches these names
    // against the namespaces on offer.
    EXPECT_EQ(c.tools, std::vector<std::string>{want.tools});
    EXPECT_EQ(c.provider.value_or(""), want.provider);
    EXPECT_EQ(c.service.value_or(""), want.service);
    EXPECT_EQ(c.scopes.empty() ? "" : c.scopes.at(0), want.scopes);
    // Together with the line above this pins the whole scope list: the first entry is compared and
    // a second is not allowed.
    EXPECT_LE(c.scopes.size(), 1u);
  }
}

TEST(ConnectionCatalog, LookupsAnswerTheFirstMatchInOrder) {
  const Catalog catalog = Catalog::builtin();
  // Matching takes the id or the label, ignores letter case and trims the ends, including the
  // non-breaking space U+00A0 and the em space U+2003. Spaces inside still count: "  Run Code  "
  // finds code, "RunCode" finds nothing. A provider id such as "google" is not a capability.
  const std::vector<std::pair<std::string, std::string>> finds{
      {"mail", "mail"},        {" Mail ", "mail"},   {"MAIL", "mail"},       {"run code", "code"},
      {"  Run Code  ", "code"}, {"RunCode", "none"}, {"", "none"},           {"code", "code"},
      {"Calendar", "calendar"}, {"google", "none"},  {"\u00a0web\u2003", "web"},
  };
  for (const auto& [text, want] : finds) EXPECT_EQ(found_id(catalog.find_capability(text)), want) << text;

  // A need is free text searched for a mention. With both calendar and mail named, mail wins
  // because it comes first in the catalog, not in the sentence. The capabilities without a
  // provider tried here, such as web, give none even when named exactly.
  const std::vector<std::pair<std::string, std::string>> needs{
      {"calendar", "calendar"},
      {"I need to look at my Calendar for next week", "calendar"},
      {"send an email to a colleague", "mail"},
      {"check the calendar and send mail about it", "mail"},
      {"web", "none"},
      {"computer", "none"},
      {"files", "none"},
      {"", "none"},
  };
  for (const auto& [need, want] : needs) EXPECT_EQ(found_id(catalog.capability_for_need(need)), want) << need;

  // Provider ids are matched exactly, case included, unlike the capability lookup above.
  EXPECT_NE(catalog.provider("google"), nullptr);
  EXPECT_EQ(catalog.provider("Google"), nullptr);
  EXPECT_EQ(catalog.provider(""), nullptr);
}

TEST(ConnectionCatalog, ClientIdAndSecretResolveFromTheEnvironmentFirst) {
  const OAuth oauth = Catalog::builtin().providers.at(0).oauth;
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> want;
  };
  // An empty or blank variable counts as unset, and so does one that is not valid UTF-8, such as
  // the bytes FF FE. A usable value is returned as written: " id.apps " keeps its outer spaces.
  const std::vector<Case> ids{
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}, {" id.apps ", " id.apps "},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : ids) {
    // A new environment for each case, so that the unset case does not see the value of the one
    // before.
    model::MapEnvironment env;
    if (c.variable) env.set("QIV_GOOGLE_CLIENT_ID", *c.variable);
    EXPECT_EQ(oauth.resolve_client_id(env), c.want) << c.variable.value_or("(unset)");
    // Only the id variable is set here, so an id must not bring a secret along.
    EXPECT_EQ(oauth.resolve_client_secret(env), std::nullopt);
  }

  // Works on a copy that carries its own id and secret, to show the fallback order: the variable
  // first, then the carried value.
  OAuth carried = oauth;
  carried.client_id = "built-in";
  carried.client_secret = "  ";
  model::MapEnvironment none;
  EXPECT_EQ(carried.resolve_client_id(none), "built-in");
  EXPECT_EQ(carried.resolve_client_secret(none), "  ") << "a carried secret is taken as written, blank too";
  model::MapEnvironment both{{"QIV_GOOGLE_CLIENT_ID", "from-env"}, {"QIV_GOOGLE_CLIENT_SECRET", "s3"}};
  EXPECT_EQ(carried.resolve_client_id(both), "from-env");
  EXPECT_EQ(carried.resolve_client_secret(both), "s3");
}

TEST(ConnectionCatalog, TextsAreReadByTheRecordRules) {
  // Both lists may be left out of the text; each then comes out empty.
  auto empty = Catalog::parse("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->providers.empty());
  EXPECT_TRUE(empty->capabilities.empty());

  // The record lacks only `says`, so the message has to name that field instead of filling in a
  // default.
  const auto missing = Catalog::parse(R"({"capabilities": [{"id": "x", "label": "X", "tools": []}]})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `says`"), std::string::npos) << missing.error().message;

  // `label` appears twice with different values. The text is refused, where many JSON readers
  // would quietly keep the last one.
  const auto twice =
      Catalog::parse(R"({"capabilities": [{"id": "x", "label": "X", "label": "Y", "says": "s", "tools": []}]})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message.find("duplicate field `label`"), std::string::npos) << twice.error().message;
}

TEST(ConnectionCatalog, OnlyALoopbackOriginReplacesGooglesEndpoints) {
  auto local = GoogleAddresses::with_endpoint_origin("http://127.0.0.1:4711");
  ASSERT_TRUE(local.has_value());
  const OAuth oauth = Catalog::builtin(*local).providers.at(0).oauth;
  EXPECT_EQ(oauth.auth_url, "http://127.0.0.1:4711/o/oauth2/v2/auth");
  EXPECT_EQ(oauth.token_url, "http://127.0.0.1:4711/token");
  EXPECT_EQ(oauth.revoke_url, "http://127.0.0.1:4711/revoke");
  // Scopes look like addresses but are names Google compares, so a changed origin must leave them
  // alone.
  EXPECT_EQ(Catalog::builtin(*local).capabilities.at(5).scopes.at(0), "https://www.googleapis.com/auth/gmail.send");

  for (const std::string origin : {"http://localhost:80", "http://[::1]:9", "https://127.1.2.3"}) {
    EXPECT_TRUE(GoogleAddresses::with_endpoint_origin(origin).has_value()) << origin;
  }
  for (const std::string origin : {"http://example.com", "http://127.0.0.1.example.com", "http://10.0.0.1:80",
                                   "ftp://127.0.0.1", "http://127.0.0.1/path", "http://user@127.0.0.1", "",
                                   "http://127.0.0.1:80x"}) {
    EXPECT_THAT(GoogleAddresses::with_endpoint_origin(origin), FailsWith(ConnectErrorKind::Provider)) << origin;
  }
}

}  // namespace
}  // namespace qiv::connect

// The account library against the account service's stand-in (the fake
// issuer of qiv/testing: oauthlib's authorization server with PKCE, its
// discovery document, /v1/me and /v1/me/computer), with a test browser that
// follows the sign-in address to the loopback receiver.
#include "qiv/account/account.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "qiv/testing/fake_google/fake_google.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::account {
namespace {

using namespace std::chrono_literals;

// Secrets in memory, with a switch that makes the store refuse.
class MemorySecrets final : public connect::SecretBackend {
 public:
  // An absent name is a success holding nullopt, while a refusal is an error. The account keeps
  // the two apart: the first starts signed out quietly, the second is logged as well.
  std::expected<std::optional<std::string>, connect::ConnectError> get(std::string_view name) override {
    std::lock_guard lock(mutex);
    if (refuse_reads) return std::unexpected(connect::secrets_error("the keyring is locked"));
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, connect::ConnectError> put(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mutex);
    ++writes;
    if (refuse_writes) return std::unexpected(connect::secrets_error("the keyring is locked"));
    values.insert_or_assign(std::string(name), std::string(value));
    return {};
  }
  // Shares the refuse_writes switch with put, so one flag blocks both saving and deleting a
  // record. Removing a name that is not there succeeds.
  std::expected<void, connect::ConnectError> remove(std::string_view name) override {
    std::lock_guard lock(mutex);
    if (refuse_writes) return std::unexpected(connect::secrets_error("the keyring is locked"));
    values.erase(std::string(name));
    return {};
  }
  std::string where() override { return "in memory"; }

  // Held by the three store calls. Test bodies touch the map and the switches without it, which
  // works because sign_in has collected its worker's result before it returns.
  std::mutex mutex;
  std::map<std::string, std::string> values;
  bool refuse_reads = false;
  bool refuse_writes = false;
  int writes = 0;
};

// Counts the entries of one of the fake's request lists. A missing list counts as 0. With an empty
// `containing` every entry counts; otherwise only strings that hold it do, so
// "grant_type=refresh_token" leaves a sign-in's code exchange out of the "token" list.
std::size_t count_of(const Json& seen, std::string_view list, std::string_view containing = {}) {
  std::size_t n = 0;
  for (const auto& entry : seen.value(std::string(list), Json::array())) {
    // The is_string test must come before get, which throws on an entry of another type.
    if (containing.empty() || (entry.is_string() && entry.get<std::string>().find(containing) != std::string::npos)) {
      ++n;
    }
  }
  return n;
}

class Account : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to build
  // addresses from an empty origin.
  void SetUp() override { ASSERT_FALSE(issuer.origin().empty()); }

  // Builds a new AccountState on each call, over the fixture's one store and clock. A second call
  // therefore behaves like a restart: the saved record is still there, the cached token and
  // provider are not. An empty address means the fake issuer.
  std::shared_ptr<AccountState> open(std::string account_url = {}) {
    AccountOptions options = account_options();
    // Time moves only when a test advances this clock, so token expiry can be checked to the
    // second without sleeping.
    options.clock = clock;
    auto state = AccountState::create(
        AccountConfig{.account_url = without_trailing_slashes(account_url.empty() ? issuer.origin() : account_url),
                      .audience = "https://api.example",
                      .client_id = "qiv-desktop"},
        secrets, options);
    // Must come before the sign-in, which names the computer as its last step; without a name
    // nothing would be sent.
    state->set_computer_name("Studio");
    return state;
  }

  // Begins, lets the browser through the fake and finishes.
  std::expected<Profile, AccountError> sign_in(AccountState& account) {
    auto begun = account.begin_sign_in();
    if (!begun) return std::unexpected(begun.error());
    last_address = begun->address;
    // Where the loopback receiver sends the browser once it has the answer. It has to be set here,
    // because `pending` is moved into the worker just below.
    begun->pending.return_address = issuer.origin() + "/signed-in";
    // finish_sign_in blocks until the browser arrives, and the browser is played by this thread.
    // Called one after the other, it would wait out its 20 seconds for a visit that had not begun.
    // The lambda is mutable so that `p` can be moved on.
    auto finished = std::async(std::launch::async, [&, p = std::move(begun->pending)]() mutable {
      return account.finish_sign_in(std::move(p), 20s);
    });
    // Only `pending` was moved out of `begun`, so the address is still whole here.
    last_page = issuer.follow(begun->address);
    // Waits for the worker, which uses `account` by reference and must not outlive this call.
    return finished.get();
  }

  // GoogleTest builds a new fixture for each test, so the request lists, the modes, the store and
  // the clock start afresh and nothing carries over between tests.
  qiv::testing::FakeGoogle issuer;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::string last_address;
  std::string last_page;
};

TEST_F(Account, ASignInIsSavedNamedAndSentOnToTheServicePage) {
  auto account = open();
  std::vector<std::optional<Profile>> told;
  // Adding a listener does not call it, hence the single entry expected after one sign-in. The
  // call comes from sign_in's worker thread; the vector needs no lock because that thread's result
  // is collected before the vector is read.
  account->add_listener([&](const std::optional<Profile>& p) { told.push_back(p); });
  auto profile = sign_in(*account);
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->email, "person@example.com");
  EXPECT_EQ(last_page, "HTTP/1.1 200 OK");
  EXPECT_EQ(issuer.onward(), issuer.origin() + "/signed-in");
  // The authorization asks for the five scopes, a new login and the API.
  const Json seen = issuer.seen();
  const Json& asked = seen["authorize"][0];
  EXPECT_EQ(asked["scope"], "openid profile email offline_access runtime.pair");
  EXPECT_EQ(asked["prompt"], "login");
  EXPECT_EQ(asked["resource"], "https://api.example");
  EXPECT_EQ(asked["client_id"], "qiv-desktop");
  // Saved, told once, named once with the saved refresh token.
  auto saved = account->load_saved();
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->profile, *profile);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], profile);
  ASSERT_EQ(seen["computer"].size(), 1u);
  EXPECT_EQ(seen["computer"][0]["body"]["name"], "Studio");
  EXPECT_EQ(seen["computer"][0]["body"]["refresh_token"], (*saved)->refresh_token);
  // A second sign-in reuses the discovery, revokes the first refresh token
  // once and names the computer again.
  const auto first_refresh = (*saved)->refresh_token;
  ASSERT_TRUE(sign_in(*account).has_value());
  // `seen` is a copy taken before the second sign-in, so the lists have to be fetched again.
  const Json after = issuer.seen();
  EXPECT_EQ(after["discovery"].size(), 1u);
  EXPECT_EQ(count_of(after, "revoke", first_refresh), 1u);
  EXPECT_EQ(after["computer"].size(), 2u);
  EXPECT_EQ(told.size(), 2u);
  // A restart starts signed in from the saved record.
  EXPECT_EQ(account_state_locked_get_b(*open()), profile);
}

TEST_F(Account, DiscoveryRefusesWhatIsNotThisIssuer) {
  struct Case {
    std::string mode;
    std::string url_suffix;  // after the issuer's origin
    std::string error;       // "" when accepted; "{url}" stands for the discovery address
  };
  const std::vector<Case> cases = {
      {"ok", "//", ""},
      {"slash_issuer", "", ""},
      {"other_issuer", "", "{url} names another issuer"},
      {"numeric_token", "", "the account service has no token_endpoint"},
      {"unavailable", "", "the account service answered 503 Service Unavailable for its configuration"},
      {"html", "", "QIV's account service could not be reached. Check the connection and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    issuer.set({{"discovery", c.mode}});
    // A new state for each case, since a provider is cached once discovered and a shared state
    // would answer later cases from the first success. In the "ok" case the two added slashes are
    // stripped again by open.
    auto described = open(issuer.origin() + c.url_suffix)->provider();
    if (c.error.empty()) {
      ASSERT_TRUE(described.has_value()) << described.error().message;
      EXPECT_EQ(described->oauth.token_url, issuer.origin() + "/token");
      EXPECT_EQ(described->oauth.revoke_url, issuer.origin() + "/revoke");
    } else {
      ASSERT_FALSE(described.has_value());
      std::string wanted = c.error;
      // The fake's origin is known only at run time, so the table carries a mark of five
      // characters that is replaced here.
      if (auto at = wanted.find("{url}"); at != std::string::npos) {
        wanted.replace(at, 5, issuer.origin() + "/.well-known/openid-configuration");
      }
      EXPECT_EQ(described.error().message, wanted);
    }
  }
}

TEST_F(Account, TenCallersShareOneRefresh) {
  auto account = open();
  ASSERT_TRUE(sign_in(*account).has_value());
  // Takes the sign-in's cached token past its usable life, so the callers below cannot be served
  // from the cache at first.
  clock->advance(2h);
  std::vector<std::future<std::expected<std::string, AccountError>>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return account->access_token(); }));
  }
  // Ten equal strings collapse to one element. Callers that waited for the refresh permit must
  // find the new token in the cache; refreshing again would raise the count checked below.
  std::set<std::string> tokens;
  for (auto& caller : callers) {
    auto token = caller.get();
    ASSERT_TRUE(token.has_value()) << token.error().message;
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(count_of(issuer.seen(), "token", "grant_type=refresh_token"), 1u);
}

TEST_F(Account, ATokenIsReusedOnlyWhileItsExpiryIsAMinuteAhead) {
  struct Case {
    // Json rather than a number, because the cases need whole numbers, a fraction and strings.
    Json expires_in;
    std::chrono::seconds wait;  // after the refresh, before asking again
    std::size_t refreshes;      // counting the second ask
  };
  const std::vector<Case> cases = {
      {30, 0s, 2},                 // under the minute's margin: every ask refreshes
      {"absent", 239s, 1},         // 300 seconds, less the margin
      {"absent", 241s, 2},
      {3600.5, 239s, 1},           // not a whole number: as if absent
      {"3600", 241s, 2},           // a string: as if absent
      {3600, 3000s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.dump());
    secrets->values.clear();
    auto account = open();
    ASSERT_TRUE(sign_in(*account).has_value());
    // Set after the sign-in, so that it shapes the refresh's reply. The 24 hours then make the
    // sign-in's own token stale, and the first ask below has to refresh.
    issuer.set({{"expires_in", c.expires_in}});
    clock->advance(24h);
    // The fake's lists grow across the cases, so each case counts from its own starting point.
    const auto before = count_of(issuer.seen(), "token", "grant_type=refresh_token");
    ASSERT_TRUE(account->access_token().has_value());
    // With no usable expires_in the token lasts 300 seconds. After 239 there are 61 left, more
    // than the margin of 60, and the token is reused: 1 refresh. After 241 there are 59 left and
    // the second ask refreshes: 2.
    clock->advance(c.wait);
    ASSERT_TRUE(account->access_token().has_value());
    EXPECT_EQ(count_of(issuer.seen(), "token", "grant_type=refresh_token") - before, c.refreshes);
    issuer.set({{"expires_in", "keep"}});
  }
}

TEST_F(Account, ARefusedRefreshForgetsTheAccountAndAnOutageKeepsIt) {
  qiv::testing::LogCapture log("info");
  auto account = open();
  ASSERT_TRUE(sign_in(*account).has_value());
  clock->advance(2h);
  issuer.set({{"token", "unavailable"}});
  auto outage = account->access_token();
  ASSERT_FALSE(outage.has_value());
  EXPECT_EQ(outage.error().message, "QIV refused the sign-in (503 Service Unavailable): no reason given");
  // A 503 says nothing about whether the sign-in still holds, so the profile stays; the 400
  // further down ends it.
  EXPECT_TRUE(account->current_profile().has_value());

  std::vector<std::optional<Profile>> told;
  // Added only after the outage, so the one entry expected below belongs to the refused refresh.
  account->add_listener([&](const std::optional<Profile>& p) { told.push_back(p); });
  issuer.set({{"token", "bad_request"}});
  auto ended = account->access_token();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message, "Not signed in.");
  EXPECT_NE(log.text().find("account: the service ended this sign-in (QIV refused the sign-in (400 Bad Request): "
                            "invalid_grant)"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(account->current_profile().has_value());
  EXPECT_FALSE(secrets->values.contains(account->saved_name()));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].has_value());
  // Nothing saved: no request at all.
  const auto asked = issuer.seen()["token"].size();
  EXPECT_EQ(account->access_token().error().message, "Not signed in.");
  EXPECT_EQ(issuer.seen()["token"].size(), asked);
}

TEST_F(Account, ASignInThatFailsLeavesTheEarlierOneAsItWas) {
  struct Case {
    Json modes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"token", "no_refresh_token"}}, "the account service gave no refresh token"},
      {{{"me", "unauthorized"}}, "Not signed in."},
      {{{"me", "no_content"}}, "the account service answered 204 No Content"},
      {{{"token", "bad_request"}}, "Not signed in."},
  };
  auto account = open();
  auto first = sign_in(*account);
  ASSERT_TRUE(first.has_value());
  // The raw stored text, so that the comparison after each failure catches a rewritten record too.
  const auto saved = secrets->values.at(account->saved_name());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes.dump());
    issuer.set(c.modes);
    auto failed = sign_in(*account);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(secrets->values.at(account->saved_name()), saved);
    // A 401 from /v1/me here concerns the new token only and must not touch the earlier sign-in.
    // In refresh_profile the same answer signs out.
    EXPECT_EQ(account->current_profile(), first);
    // Both modes go back, whichever the case changed, so that one case's failure cannot cause the
    // next one's.
    issuer.set({{"token", "grant"}, {"me", "ok"}});
  }
}

TEST_F(Account, NamingIsSentUntilTheServiceTakesIt) {
  auto account = open();
  issuer.set({{"computer", "error"}});
  // Naming is a best effort: the sign-in succeeds although the service answers 500, and the named
  // flag stays clear for the next refresh_profile to try again.
  ASSERT_TRUE(sign_in(*account).has_value());
  ASSERT_TRUE(account->refresh_profile().has_value());
  EXPECT_EQ(issuer.seen()["computer"].size(), 2u);  // a 500 is asked again
  issuer.set({{"computer", "not_found"}});
  ASSERT_TRUE(account->refresh_profile().has_value());
  ASSERT_TRUE(account->refresh_profile().has_value());
  EXPECT_EQ(issuer.seen()["computer"].size(), 3u);  // a 404 counts as named
  // Without a name nothing is sent.
  account->set_computer_name(" \t");
  ASSERT_TRUE(account->refresh_profile().has_value());
  EXPECT_EQ(issuer.seen()["computer"].size(), 3u);
}

TEST_F(Account, AProfileRefreshAnswered401SignsOut) {
  auto account = open();
  ASSERT_TRUE(sign_in(*account).has_value());
  // The clock has not moved, so the cached token is still in use and the 401 comes from the
  // profile request, not from a token refresh.
  issuer.set({{"me", "unauthorized"}});
  auto refreshed = account->refresh_profile();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().kind, AccountErrorKind::NotSignedIn);
  EXPECT_FALSE(account->current_profile().has_value());
  EXPECT_FALSE(secrets->values.contains(account->saved_name()));
}

TEST_F(Account, SignOutForgetsFirstAndTellsTheServiceAsABestEffort) {
  qiv::testing::LogCapture log("warn");
  {
    auto account = open();
    ASSERT_TRUE(sign_in(*account).has_value());
    // The store refuses: still signed in, the service not told.
    secrets->refuse_writes = true;
    auto refused = account->sign_out();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "The system keychain refused: the keyring is locked");
    EXPECT_TRUE(account->current_profile().has_value());
    // The record is deleted before the service is told. Had the revocation gone first, a refused
    // delete would leave a saved sign-in whose refresh token no longer works.
    EXPECT_EQ(issuer.seen()["revoke"].size(), 0u);
    secrets->refuse_writes = false;
  }
  // Offline: signed out all the same, with one warning.
  secrets->values.clear();
  auto offline = open();
  ASSERT_TRUE(sign_in(*offline).has_value());
  auto saved = secrets->values.at(offline->saved_name());
  // The cached provider keeps the revocation address; the fake is gone.
  issuer.set({{"revoke", "drop"}});
  ASSERT_TRUE(offline->sign_out().has_value());
  EXPECT_FALSE(offline->current_profile().has_value());
  EXPECT_FALSE(secrets->values.contains(offline->saved_name()));
  const auto text = log.text();
  const std::string warning =
      "account: revoking at the service: QIV's account service could not be reached. Check the connection and try "
      "again.";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  // Searching again from one character past the first match finds nothing only if the warning was
  // logged exactly once.
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

TEST_F(Account, SavedRecordsAndProfilesReadAsTheirForms) {
  // Unknown keys are passed over and a missing "entitlements" takes its default, whereas a missing
  // "email" fails the read.
  EXPECT_TRUE(profile_from_json(R"({"id":"1","email":"a@b","name":"A","extra":1})").has_value());
  EXPECT_FALSE(profile_from_json(R"({"id":"1","name":"A"})").has_value());
  auto no_image = profile_from_json(R"({"id":"1","email":"a@b","name":"A","image":null})");
  ASSERT_TRUE(no_image.has_value());
  EXPECT_FALSE(no_image->image.has_value());
  EXPECT_FALSE(profile_from_json(R"({"id":"1","email":"a@b","name":"A"} x)").has_value());
  EXPECT_EQ(rec::write_text(Profile{.id = "1", .email = "a@b", .name = "A", .image = {}, .entitlements = {}}),
            R"({"id":"1","email":"a@b","name":"A","image":null,"entitlements":[]})");
  // A damaged saved value starts signed out, quietly; a failing store warns.
  secrets->values["account:https://account.example"] = "{not json";
  qiv::testing::LogCapture log("warn");
  EXPECT_FALSE(open("https://account.example")->current_profile().has_value());
  // Has to be checked before the store is made to refuse, because the captured log keeps growing
  // and the next read adds this very text.
  EXPECT_EQ(log.text().find("reading the keychain"), std::string::npos);
  secrets->refuse_reads = true;
  EXPECT_FALSE(open("https://account.example")->current_profile().has_value());
  EXPECT_NE(log.text().find("account: reading the keychain: The system keychain refused: the keyring is locked"),
            std::string::npos);
}

TEST(AccountConfig, TheEnvironmentNamesTheServiceWithoutTrailingSlashes) {
  model::MapEnvironment env{{"QIV_ACCOUNT_URL", " https://a.example// "}, {"QIV_API_AUDIENCE", "https://api.example///"}};
  auto config = account_config_from_env("qiv-desktop", env);
  // The value ends in a blank, so its slashes are not trailing and stay.
  EXPECT_EQ(config.account_url, " https://a.example// ");  // not trimmed: only trailing slashes go
  EXPECT_EQ(config.audience, "https://api.example");
  env.set("QIV_ACCOUNT_URL", " \t");
  // Compared with an empty environment instead of a literal address, so the check holds whatever
  // default the build carries.
  EXPECT_EQ(account_config_from_env("x", env).account_url,
            account_config_from_env("x", model::MapEnvironment{}).account_url);
}

}  // namespace
}  // namespace qiv::account

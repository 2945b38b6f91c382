/*
 * Checks the saved list of connected accounts and the access tokens cached beside it. Each test
 * works in a temporary folder of its own: it opens a store there, changes it with account_put or
 * accounts_remove, saves, and then compares the bytes of connections.json or opens the folder
 * again to see what is read back. Some tests write the file by hand first, so that opening has to
 * judge it. Picking an account for a capability and the token cache are tested on the store in
 * memory, with no save.
 */
#include "qiv/connect/connections/store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using qiv::testing::HasValue;
using qiv::testing::read_file;
using qiv::testing::TempDir;

constexpr std::string_view kStoreMailScope = "https://www.googleapis.com/auth/gmail.send";
constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar.events";

// The id derives from `who`: "a" gives google:a. Two calls with the same `who` thus yield the same
// id, which the replacement test relies on, and the fixed default time keeps such accounts equal
// from run to run.
Account google_account(std::string who, std::vector<std::string> scopes, std::int64_t at = 1'700'000'000) {
  return Account{.id = "google:" + who, .provider = "google", .name = who + "@example.com",
                 .scopes = std::move(scopes), .connected_at = at};
}

TokenReply access(std::string token) {
  TokenReply reply;
  reply.access_token = std::move(token);
  return reply;
}

// Members are built in the order they are declared. secrets opens on dir and env, so both must
// stay above it.
class Connections : public ::testing::Test {
 protected:
  SharedConnections open() { return ConnectionStore::open(dir.path(), Catalog::builtin(), secrets); }
  // Dereferenced without a check, so the id must be one the built-in catalog has.
  const Capability& capability(std::string_view id) { return *catalog.find_capability(id); }

  TempDir dir;
  model::MapEnvironment env;
  SharedSecrets secrets = SecretStore::open(dir.path(), env).value();
  Catalog catalog = Catalog::builtin();
};

TEST_F(Connections, AListIsSavedPrettyAndReadsBackInOrder) {
  auto store = open();
  EXPECT_TRUE(store->accounts().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "connections.json"));
  // b goes in before a, so the comparison below also shows that the list keeps the order of
  // insertion and is not sorted.
  store->account_put(google_account("b", {std::string(kStoreMailScope)}, 5));
  store->account_put(google_account("a", {"openid", std::string(kCalendarScope)}, 6));
  ASSERT_THAT(store->save(), HasValue());

  const std::string text = read_file(dir / "connections.json");
  // The whole text is compared: two-space indent, member order and no newline at the end. A writer
  // that changes one of these fails here even if the file would still read back.
  EXPECT_EQ(text,
            "{\n  \"accounts\": [\n    {\n      \"id\": \"google:b\",\n      \"provider\": \"google\",\n"
            "      \"name\": \"b@example.com\",\n      \"scopes\": [\n        \"" +
                std::string(kStoreMailScope) +
                "\"\n      ],\n      \"connected_at\": 5\n    },\n    {\n      \"id\": \"google:a\",\n"
                "      \"provider\": \"google\",\n      \"name\": \"a@example.com\",\n      \"scopes\": [\n"
                "        \"openid\",\n        \"" +
                std::string(kCalendarScope) + "\"\n      ],\n      \"connected_at\": 6\n    }\n  ]\n}");
  EXPECT_EQ(open()->accounts(), store->accounts());
}

TEST_F(Connections, AFileThatIsNoListIsSetAsideWithAWarningNotOverwritten) {
  // Created before the first open, because the warning is logged while the file is being read.
  qiv::testing::LogCapture log("warn");
  dir.write("connections.json", "{}");
  EXPECT_TRUE(open()->accounts().empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "connections.json")) << "an empty object is a valid, empty list";

  // The account lacks connected_at, and the warning has to name that field. The exact bytes,
  // `other` included, must survive in the set-aside file.
  const std::string damaged =
      R"({"accounts":[{"id":"google:a","provider":"google","name":"a","scopes":[]}],"other":1})";
  dir.write("connections.json", damaged);
  auto store = open();
  EXPECT_TRUE(store->accounts().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "connections.json"));
  EXPECT_EQ(read_file(dir / "connections.json.bad-1"), damaged);
  EXPECT_NE(log.text().find("set aside"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("missing field `connected_at`"), std::string::npos) << log.text();

  store->account_put(google_account("b", {}));
  ASSERT_THAT(store->save(), HasValue());
  EXPECT_EQ(read_file(dir / "connections.json.bad-1"), damaged) << "the next save leaves the set-aside file alone";
}

TEST_F(Connections, TheFirstAccountHoldingEveryScopeServesACapability) {
  auto store = open();
  EXPECT_EQ(store->account_for_capability(capability("calendar")), std::nullopt);
  store->account_put(google_account("mail-only", {std::string(kStoreMailScope)}));
  store->account_put(google_account("both", {std::string(kCalendarScope), std::string(kStoreMailScope)}));
  store->account_put(google_account("cal", {std::string(kCalendarScope)}));
  // "both" and "cal" each hold the calendar scope, and "both" was put in earlier, so it wins.
  // "mail-only" comes first in the list but lacks that scope and is passed over. For mail it is
  // "mail-only" that stands before "both".
  EXPECT_EQ(store->account_for_capability(capability("calendar"))->id, "google:both");
  EXPECT_EQ(store->account_for_capability(capability("mail"))->id, "google:mail-only");
  EXPECT_EQ(store->account_for_capability(capability("web")), std::nullopt);

  // With no scopes asked for, the provider alone decides, so the first Google account is taken.
  // The other provider name then finds nothing, which shows that the provider is compared even
  // when the scopes are empty.
  Capability unscoped = capability("mail");
  unscoped.scopes.clear();
  EXPECT_EQ(store->account_for_capability(unscoped)->id, "google:mail-only");
  unscoped.provider = "elsewhere";
  EXPECT_EQ(store->account_for_capability(unscoped), std::nullopt);
  EXPECT_EQ(store->capability_for_need("an email")->id, "mail");
}

TEST_F(Connections, AnAccountIsReplacedInPlaceAndRemovedById) {
  auto store = open();
  store->account_put(google_account("a", {"x"}, 1));
  store->account_put(google_account("b", {"y"}, 2));
  // Same id as the first entry: it takes over position 0 with its new scopes and time while b
  // stays at 1, so the list has two entries, not three.
  store->account_put(google_account("a", {"x", "z"}, 3));
  auto accounts = store->accounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0], google_account("a", {"x", "z"}, 3));
  EXPECT_EQ(accounts[1].id, "google:b");

  // Removal hands back what it took out: an empty list for an unknown id, the account in its
  // latest form for a known one.
  EXPECT_TRUE(store->accounts_remove("google:none").empty());
  EXPECT_EQ(store->accounts_remove("google:a"), std::vector<Account>{google_account("a", {"x", "z"}, 3)});
  ASSERT_EQ(store->accounts().size(), 1u);
  EXPECT_EQ(connection_secret_name("google:a"), "account:google:a");
}

TEST_F(Connections, TheTokenCacheForgetsOneAccount) {
  auto store = open();
  // Forgetting an account that has no cached token must do no harm.
  store->forget_token("google:a");
  store->token_cache("google:a", access("1"));
  store->token_cache("google:b", access("2"));
  store->token_cache("google:a", access("3"));
  EXPECT_EQ(store->token_cached("google:a")->access_token, "3");
  store->forget_token("google:a");
  EXPECT_EQ(store->token_cached("google:a"), std::nullopt);
  EXPECT_EQ(store->token_cached("google:b")->access_token, "2");
}

TEST_F(Connections, SavesAtOnceLeaveTheWholeLatestList) {
  auto store = open();
  std::vector<std::jthread> savers;
  for (int i = 0; i < 8; ++i) {
    // Each thread puts its account before it saves, so the save that writes last must already see
    // all eight. A save that copied the list early and wrote it late would lose accounts here. `i`
    // is captured by value because the loop goes on changing it.
    savers.emplace_back([&, i] {
      store->account_put(google_account("p" + std::to_string(i), {}));
      EXPECT_THAT(store->save(), HasValue());
    });
  }
  // Destroying a jthread joins it, so the saves are over before the folder is read.
  savers.clear();
  EXPECT_EQ(open()->accounts().size(), 8u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".tmp") left.push_back(entry.path().filename());
  }
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace qiv::connect

namespace qiv::connect {
namespace {

TEST_F(Connections, ConnectionTimesAreWholeSecondsThatFitAndAnEmptyListIsWrittenAsSuch) {
  // 1.5 is no integer, and 9223372036854775808 is one more than the largest std::int64_t, so each
  // is turned down with a reason of its own.
  for (const auto& [connected_at, why] : std::vector<std::pair<std::string, std::string>>{
           {"1.5", "invalid type"}, {"9223372036854775808", "invalid value"}}) {
    // Made anew in each round, so the text searched holds just that round's warning.
    qiv::testing::LogCapture log("warn");
    dir.write("connections.json", R"({"accounts":[{"id":"google:a","provider":"google","name":"a","scopes":[],)"
                                  R"("connected_at":)" + connected_at + "}]}");
    EXPECT_TRUE(open()->accounts().empty()) << connected_at;
    EXPECT_NE(log.text().find(why), std::string::npos) << log.text();
    std::filesystem::remove(dir / "connections.json.bad-1");
  }
  // The largest value itself must still be accepted, which pins the limit from the other side.
  dir.write("connections.json", R"({"accounts":[{"id":"google:a","provider":"google","name":"a","scopes":[],)"
                                R"("connected_at":9223372036854775807}]})");
  auto store = open();
  ASSERT_EQ(store->accounts().size(), 1U);
  EXPECT_EQ(store->accounts()[0].connected_at, std::numeric_limits<std::int64_t>::max());
  store->accounts_remove("google:a");
  ASSERT_THAT(store->save(), HasValue());
  EXPECT_EQ(read_file(dir / "connections.json"), "{\n  \"accounts\": []\n}");
}

}  // namespace
}  // namespace qiv::connect

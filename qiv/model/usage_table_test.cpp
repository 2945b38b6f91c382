/*
 * Tests the usage table against a fake accounts object whose list the tests edit between calls, so
 * an account can be removed or revised while its report stays filed. The fixture covers
 * replacement, key order and visibility. Another test reruns this same binary as a child process
 * to see that the table still answers from an exit handler. The last test fixes the exact JSON
 * text of the two record types.
 */
#include "qiv/model/usage_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "qiv/testing/subprocess.hpp"

namespace qiv::model {
namespace {

// Accounts that resolve while an identical, unremoved account is listed.
class ListedAccounts final : public ModelAccounts {
 public:
  // Public so that a test can add, remove or revise accounts after the table has been built; the
  // table shares this object and sees the change at its next check.
  std::vector<ModelAccount> listed;

  std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const override {
    // Matches on the id alone, so it also returns an account marked removed, which resolve()
    // refuses.
    for (const auto& a : listed)
      if (a.id == id) return a;
    return std::nullopt;
  }
  std::expected<void, ModelError> resolve(const ModelAccount& account) const override {
    for (const auto& a : listed)
      if (a.id == account.id && a.provider == account.provider && a.revision == account.revision && !a.removed)
        return {};
    return std::unexpected(provider_error(account.provider, "This account was removed."));
  }
  std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount&,
                                                                        std::string_view) const override {
    return std::unexpected(provider_error("test", "unused"));
  }
  SharedBackend backend_for(std::string_view, std::string_view) const override { return nullptr; }
};

SubscriptionUsage report(std::string account, std::uint64_t at, double used = 10) {
  return SubscriptionUsage{std::move(account), std::nullopt, {UsageWindow{"5h", 300, used, std::nullopt}}, false, at};
}

std::vector<std::string> keys(const std::vector<SubscriptionUsage>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.account);
  return out;
}

// Members are initialised in declaration order, so accounts_ has to stay above table_, which takes
// a copy of that pointer.
class UsageTableTest : public ::testing::Test {
 protected:
  const ModelAccount work_{.id = "claude~work", .provider = "claude", .revision = 1};
  std::shared_ptr<ListedAccounts> accounts_ = std::make_shared<ListedAccounts>();
  UsageTable table_{accounts_};
};

TEST_F(UsageTableTest, KeepsTheLatestReportPerKeyInByteOrder) {
  EXPECT_TRUE(table_.snapshot().empty());
  table_.put(report("codex", 1));
  table_.put(report("claude", 2));
  table_.put(report("Zed", 3));
  table_.put(report("claude", 4, 55));
  // "Zed" comes first because upper-case letters have smaller byte values than lower-case ones.
  // "claude" appears once, as its second report replaced the first.
  EXPECT_EQ(keys(table_.snapshot()), (std::vector<std::string>{"Zed", "claude", "codex"}));
  EXPECT_EQ(table_.get("claude"), report("claude", 4, 55));
  EXPECT_EQ(table_.get("nobody"), std::nullopt);

  table_.remove("claude");
  // Removing an unknown key does nothing.
  table_.remove("never there");
  EXPECT_EQ(keys(table_.snapshot()), (std::vector<std::string>{"Zed", "codex"}));
}

TEST_F(UsageTableTest, AccountReportsShowWhileTheAccountResolves) {
  accounts_->listed.push_back(work_);
  // The text given here must not survive: record_for_account replaces it with the account's id,
  // which is also the lookup key.
  table_.record_for_account(work_, report("whatever the back end wrote", 1));
  table_.put(report("codex", 2));
  ASSERT_TRUE(table_.get("claude~work").has_value());
  EXPECT_EQ(table_.get("claude~work")->account, "claude~work") << "filed under the account's id";

  accounts_->listed[0].removed = true;
  EXPECT_EQ(table_.get("claude~work"), std::nullopt);
  EXPECT_EQ(keys(table_.snapshot()), std::vector<std::string>{"codex"}) << "hidden, and the plain report stays";

  // The stored copy still says revision 1, so it does not match revision 2 although id and
  // provider agree. Filing again with the new account replaces both the report and the copy.
  accounts_->listed[0] = ModelAccount{.id = "claude~work", .provider = "claude", .revision = 2};
  EXPECT_EQ(table_.get("claude~work"), std::nullopt) << "a new revision keeps the old report hidden";

  table_.record_for_account(accounts_->listed[0], report("x", 5));
  ASSERT_TRUE(table_.get("claude~work").has_value());
  EXPECT_EQ(table_.get("claude~work")->reported_ms, 5U);
}

TEST_F(UsageTableTest, AStaleAccountRecordsNothing) {
  table_.record_for_account(work_, report("claude~work", 1));
  EXPECT_TRUE(table_.snapshot().empty());

  // put_for_account skips the check that made the call above drop its report. The record is
  // therefore present, and listing the account later reveals it without filing again.
  table_.put_for_account(work_, report("claude~work", 1));
  EXPECT_TRUE(table_.snapshot().empty()) << "filed, but not shown while the account does not resolve";
  accounts_->listed.push_back(work_);
  EXPECT_EQ(keys(table_.snapshot()), std::vector<std::string>{"claude~work"});
}

TEST(UsageTable, WithoutInstalledAccountsOnlyPlainReportsShow) {
  // Built without accounts, so the check goes to model_accounts(). The plain report carries no
  // account and skips the check altogether.
  UsageTable table;
  const ModelAccount account{.id = "codex~home", .provider = "codex", .revision = 1};
  table.put_for_account(account, report("codex~home", 1));
  table.put(report("codex", 1));
  EXPECT_EQ(keys(table.snapshot()), std::vector<std::string>{"codex"});
}

constexpr const char* kAtExitVariable = "QIV_USAGE_TEST_AT_EXIT";

// A refresh whose caller gave up may still file and read while the program
// ends; this exit handler, set before the tables were first used, runs
// after their destructors would.
void read_at_the_end() {
  // Files and reads back through the free functions, so both paths into the shared table run
  // during exit.
  usage_put(report("codex", 2));
  const auto held = usage_get("codex");
  const auto account = model_accounts()->find("codex~gone");
  std::printf("\nRESULT %s %s\n", held ? "read" : "none", account ? "found" : "no accounts");
  std::fflush(stdout);
}

// Not a test of its own: the program of TheTablesStillAnswerAtTheProgramsEnd.
TEST(UsageTableChildProcess, ReadAfterTheEnd) {
  if (std::getenv(kAtExitVariable) == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  // Exit handlers and the destructors of static objects run in reverse order of registration.
  // Registering before the first use below means that a table with a registered destructor would
  // already be gone when the handler runs.
  std::atexit(read_at_the_end);
  usage_put(report("codex", 1));
  EXPECT_TRUE(model_accounts());
  EXPECT_EQ(account_use_count("codex~gone"), 0U);
}

TEST(UsageTable, TheTablesStillAnswerAtTheProgramsEnd) {
  qiv::testing::RunOptions options;
  options.env[kAtExitVariable] = "1";
  options.timeout = std::chrono::seconds(60);
  // Starts the running test binary again, with a filter that selects only the child test; the
  // variable set above keeps that test from skipping itself.
  const auto child =
      qiv::testing::run_program("/proc/self/exe", {"--gtest_filter=UsageTableChildProcess.ReadAfterTheEnd"}, options);
  // The exit code covers the child's own expectations as well as a crash while it shuts down.
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  // The handler prints "read" only if usage_get returned a report, so this text shows that the
  // table still worked at that point.
  EXPECT_NE(child.out.find("RESULT read "), std::string::npos) << child.out << child.err;
}

TEST(UsageForms, WriteOptionalKeysOnlyWhenPresent) {
  const SubscriptionUsage full{"claude~work", "max", {UsageWindow{"5h", 300, 12.5, 1700000000}}, true, 42};
  EXPECT_EQ(rec::try_write_text(full).value(),
            R"({"account":"claude~work","plan":"max","windows":[{"bucket":"5h","minutes":300,"used_percent":12.5,)"
            R"("resets_at":1700000000}],"limited":true,"reported_ms":42})");
  // Leaves out each optional value. Their keys vanish from the text, while limited and reported_ms
  // are written even as false and 0, and reading the text back gives an equal record.
  const SubscriptionUsage bare{"codex", std::nullopt, {UsageWindow{std::nullopt, std::nullopt, 3.0, std::nullopt}},
                               false, 0};
  const std::string text = rec::try_write_text(bare).value();
  EXPECT_EQ(text, R"({"account":"codex","windows":[{"used_percent":3.0}],"limited":false,"reported_ms":0})");
  EXPECT_EQ(rec::read_text<SubscriptionUsage>(text).value(), bare);
}

}  // namespace
}  // namespace qiv::model

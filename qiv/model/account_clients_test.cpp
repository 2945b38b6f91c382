#include "qiv/model/account_clients.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "qiv/model/factory.hpp"

namespace qiv::model {
namespace {

// Saved accounts and their keys; the uses and clients are the model layer's own.
class KeyedAccounts final : public ModelAccounts {
 public:
  // Mutable because `find` is const and still has to lock.
  mutable std::mutex mutex;
  std::vector<ModelAccount> accounts;

  // Returns a copy, so a client keeps the revision it was built with while the list moves on; the
  // tests rely on that to make copies stale.
  std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const override {
    std::lock_guard lock(mutex);
    const auto found = std::ranges::find(accounts, id, &ModelAccount::id);
    return found == accounts.end() ? std::nullopt : std::optional(*found);
  }
  std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount& account,
                                                                        std::string_view model) const override {
    // The real builder runs with this object, so its lookups and its key request come back here.
    return account_model_client(*this, account, model);
  }
  std::expected<std::string, ModelError> credential(const ModelAccount& account) const override {
    // Refuses a stale or inactive account before giving the key, as `SavedAccounts` does.
    QIV_TRY(resolve(account));
    return std::string("sk-account");
  }
};

// Spelled out in full, so a change of wording in `model_account_unavailable_error` fails these
// tests.
constexpr std::string_view kUnavailable = "This account is unavailable. Choose an account or reconnect it in Models.";

class AccountClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // No state is given: the default has to be active, or the first client would be refused.
    accounts->accounts = {ModelAccount{.id = "openai~work", .provider = "openai", .name = "Work", .revision = 1}};
    set_model_accounts(accounts);
  }
  // The slot is shared by the whole process; null brings back the default accounts, so later tests
  // do not see this list.
  void TearDown() override { set_model_accounts(nullptr); }
  // Refers into the vector, whose entries may move when an account is added, so it is taken anew
  // at each use.
  ModelAccount& work() { return accounts->accounts[0]; }
  std::shared_ptr<KeyedAccounts> accounts = std::make_shared<KeyedAccounts>();
};

TEST_F(AccountClients, AnHttpAccountsClientIsBoundAndFollowsAReconnection) {
  auto made = model_client_create("openai~work", "gpt-5-mini");
  ASSERT_TRUE(made) << made.error().message;
  const SharedClient client = std::move(*made);
  EXPECT_EQ(client->label(), "openai~work gpt-5-mini");
  EXPECT_EQ(client->spec(), "openai~work:gpt-5-mini");
  EXPECT_EQ(client->account_revision(), 1U);
  EXPECT_TRUE(client->generates_images());  // the inner client's answer
  // The revision is unchanged and the inner client needs no client per conversation, so the answer
  // is null: keep using this one.
  const auto same = client->bind("c");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, nullptr);

  // Reconnecting: no client serves; once active again, binding moves on.
  work().revision = 2;
  work().state = AccountState::reconnecting;
  // Refused for the state, although the revision differs too: bind resolves the saved account
  // before it compares revisions.
  const auto refused = client->bind("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "openai error: " + std::string(kUnavailable));
  work().state = AccountState::active;
  // The old client still holds revision 1 and finds 2, so it returns a new client.
  const auto rebound = client->bind("c");
  ASSERT_TRUE(rebound) << rebound.error().message;
  ASSERT_NE(*rebound, nullptr);
  EXPECT_EQ((*rebound)->account_revision(), 2U);
  EXPECT_EQ((*rebound)->label(), "openai~work gpt-5-mini");

  // A named endpoint that is gone: the account has no client.
  accounts->accounts.push_back(ModelAccount{.id = "lab~x", .provider = "lab", .revision = 1});
  // The account resolves and yields a key; the refusal comes from the endpoint lookup, which finds
  // no "lab".
  const auto lab = model_client_create("lab~x", "qwen3");
  ASSERT_FALSE(lab);
  EXPECT_EQ(lab.error().message, "lab error: " + std::string(kUnavailable));
}

// The exact use serves the checks and the set-up of an account being
// reconnected; an ordinary use does not. A refused use leaves no count.
TEST_F(AccountClients, TheExactUseTakesAReconnectingAccount) {
  work().state = AccountState::reconnecting;
  // A copy by value, so its state and revision stay put while `work()` is edited.
  const ModelAccount copy = work();
  // The use is counted before it is checked. Had this refusal left its count behind, the check in
  // the block below would read 2 instead of 1.
  EXPECT_FALSE(account_use_begin(copy));
  {
    auto exact = account_use_begin_exact(copy);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(account_use_count(copy.id), 1U);
  }
  EXPECT_EQ(account_use_count(copy.id), 0U);

  ModelAccount stale = copy;
  stale.revision = 9;
  // Two separate reasons to refuse: revision 9 against a saved 1 although the account is active,
  // and a matching revision on an account being removed.
  for (const auto& [account, state] : {std::pair{stale, AccountState::active}, std::pair{copy, AccountState::removing}}) {
    work().state = state;
    const auto refused = account_use_begin_exact(account);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "openai error: " + std::string(kUnavailable));
    EXPECT_EQ(account_use_count(copy.id), 0U);
  }
}

TEST(UnavailableAccountClient, AnswersItsReasonAndBuildsTheRealClientWhenBound) {
  const UnavailableAccountClient client("claude~gone", "sonnet", "missing credential: Choose an account in Models.");
  EXPECT_EQ(client.label(), "claude~gone sonnet");
  EXPECT_EQ(client.spec(), "claude~gone:sonnet");
  EXPECT_FALSE(client.streams_text());
  EXPECT_EQ(client.account_revision(), 0U);
  const auto asked = client.ask("", {}, {}, {});
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().message, "claude error: missing credential: Choose an account in Models.");
  std::string streamed;
  const auto streamed_ask = client.ask_streamed("", {}, {}, [&](std::string_view piece) { streamed += piece; }, {});
  ASSERT_FALSE(streamed_ask);
  EXPECT_EQ(streamed, "");
  EXPECT_EQ(client.web_search("q", 3, {}).value(), std::nullopt);
  EXPECT_EQ(client.generate_image("p", {}).value(), std::nullopt);
  // Still no such account: binding says so.
  const auto bound = client.bind("c");
  // This error comes straight from the factory and does not pass through `error()`, so no "claude
  // error:" stands in front of it.
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "missing credential: Choose an account in Models.");
}

}  // namespace
}  // namespace qiv::model

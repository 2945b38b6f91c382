// The model-account rows of the workspace methods and their chat forms,
// through Host::call on a host over a real account store.
#include <gtest/gtest.h>

#include <cstdlib>

#include "qiv/connect/keys/api_key_store.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

// Folds success and failure into one string, so a single comparison checks both which of the two
// came back and its text.
std::string model_account_calls_outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// The host is not opened here: each test first decides whether model_accounts is set, then calls
// open_host() itself.
class ModelAccountCalls : public ::testing::Test, protected testing::ChatFixture {
 protected:
  ModelAccountCalls() {
    // No sign-in tool: the account below was never signed in, so none is run.
    ::setenv("QIV_CLAUDE_BIN", (dir.path() / "no-claude").c_str(), 1);
    env.set("QIV_SECRETS_KEY", "h7Hu7Rl9nDe6y9T1Ux1d7u9NW0k8Dk6p2l9w1a2q4Bs=");
    // env must hold its key before this call, and the key store is then built on the opened
    // secrets.
    secrets = connect::SecretStore::open(dir.path() / "home", env).value();
    keys = std::make_shared<connect::ApiKeyStore>(dir.path() / "home", secrets, env);
    // The registration is process-wide, so the destructor takes it back; otherwise the next test
    // would start with this fixture's store.
    model::model_key_source_register(keys);
  }
  ~ModelAccountCalls() override {
    model::model_key_source_register(nullptr);
    ::unsetenv("QIV_CLAUDE_BIN");
  }
  // Runs before the destructor, so the host closes while the key source is still registered. The
  // check covers a test that stopped before opening one.
  void TearDown() override {
    if (host) host->close();
  }
  // Needs an opened host, as the pointer is used unchecked.
  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }

  // Declared ahead of the stores opened with it, so it is destroyed after these members let go of
  // them.
  model::MapEnvironment env;
  std::shared_ptr<connect::SecretStore> secrets;
  std::shared_ptr<connect::ApiKeyStore> keys;
  std::shared_ptr<Host> host;
};

TEST_F(ModelAccountCalls, AddListRenameAndRemoveThroughTheHost) {
  // Points at the account store inside keys while sharing ownership of keys itself, so the store
  // cannot vanish while the pointer is held.
  model_accounts = std::shared_ptr<connect::ModelAccountStore>(keys, &keys->account_store());
  host = open_host();
  EXPECT_EQ(model_account_calls_outcome(call("model_accounts", Json::object())), "ok []");
  const std::string request = new_uuid_v4();
  // The new account's id is the provider, "~" and the request id, which lets the test know it in
  // advance.
  const std::string id = "claude~" + request;
  const auto added = call("chat_model_account_add", {{"session", "first"}, {"provider", "claude"}, {"request", request}});
  // The call gave no name, so "Account 2" is the host's own choice.
  EXPECT_EQ(model_account_calls_outcome(added), "ok " + model::model_account_json({.id = id,
                                                               .provider = "claude",
                                                               .name = "Account 2",
                                                               .identity = std::nullopt,
                                                               .revision = 1,
                                                               .state = model::AccountState::reconnecting,
                                                               .removed = false})
                                        .dump());
  // The workspace method and its chat form must list the same accounts.
  EXPECT_EQ(model_account_calls_outcome(call("model_accounts", Json::object())), model_account_calls_outcome(call("chat_model_accounts", {{"session", "first"}})));
  const auto renamed = call("model_account_rename", {{"account", id}, {"name", "Mine"}});
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->at("name"), "Mine");
  // A claude account takes a sign-in, so a key is turned down.
  EXPECT_EQ(model_account_calls_outcome(call("model_account_key", {{"account", id}, {"key", "sk-x"}})),
            "error Use Sign in for this account.");
  EXPECT_EQ(model_account_calls_outcome(call("model_account_usage", {{"account", id}})),
            "error This provider reports usage while it works.");
  EXPECT_EQ(model_account_calls_outcome(call("model_account_remove", {{"account", id}})), "ok {}");
  // Removal is made through the workspace form and checked through the chat form.
  EXPECT_EQ(model_account_calls_outcome(call("chat_model_accounts", {{"session", "first"}})), "ok []");
}

// model_accounts stays unset although the key source is registered. The calls also omit fields
// such as the provider and account, so the missing store must be reported ahead of those.
TEST_F(ModelAccountCalls, AHostWithoutAStoreSaysSo) {
  host = open_host();
  for (const char* name : {"model_accounts", "chat_model_account_add", "model_account_remove"}) {
    EXPECT_EQ(model_account_calls_outcome(call(name, {{"session", "first"}})), "error This computer cannot save accounts.") << name;
  }
}

}  // namespace
}  // namespace qiv::ui

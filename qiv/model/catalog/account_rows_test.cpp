/*
 * Runs account_row against accounts held in memory, scripted command-line tools and a fake
 * endpoint service, and compares the row that comes back. The installed accounts and the Codex
 * model tables are process-wide, so the fixture sets them up before a test and clears them after
 * it. The provider rows handed in are not ready, so a ready result has to come from the account's
 * own check.
 */
#include "qiv/model/catalog/account_rows.hpp"

#include <gtest/gtest.h>

#include "qiv/model/backends/retry.hpp"
#include "qiv/model/catalog/catalog_test_support.hpp"
#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/model/cli/model_spec.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/fake_model_services.hpp"

namespace qiv::model {
namespace {

using qiv::testing::FakeCliTool;

constexpr std::string_view kUuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// Gives ids such as "codex~1b4e28ba-...", the provider before the tilde, and the name "Work",
// which the tests look for as the row's label.
ModelAccount account_of(std::string provider, AccountState state = AccountState::active) {
  return ModelAccount{.id = provider + "~" + std::string(kUuid), .provider = provider, .name = "Work", .state = state};
}

// Not ready and with a fix, so a key account must both turn ready and lose the fix.
const Backend kAnthropicRow{.provider = "anthropic",
                            .label = "Anthropic API",
                            .kind = BackendKind::api,
                            .ready = false,
                            .detail = "no key",
                            .fix = "export ANTHROPIC_API_KEY=...",
                            .models = {"claude-sonnet-5-5"}};

// Installed but signed out: the row a tool has in its default home before an account is checked.
Backend subscription_row(CliTool tool) {
  return cli_provider_descriptor(CliState{.tool = tool, .detail = "not signed in", .installed = true}, std::nullopt,
                                 builtin_cli_options(tool));
}

class AccountRow : public ::testing::Test {
 protected:
  void SetUp() override {
    set_model_accounts(accounts);
    cli::codex_model_tables_clear();
  }
  void TearDown() override {
    // Uninstalls the accounts so that a later test cannot find this fixture's.
    set_model_accounts(nullptr);
    cli::codex_model_tables_clear();
  }
  // Passes the fixture's own environment and endpoint lists, so no result depends on the process
  // environment or on lists filled by another test. The empty stop token never requests a stop.
  std::optional<Backend> row(const ModelAccount& account, const std::optional<Backend>& provider_row) {
    return account_row(account, provider_row, {}, {.env = &env, .endpoint_lists = &lists});
  }
  std::shared_ptr<ScriptedAccounts> accounts = std::make_shared<ScriptedAccounts>();
  MapEnvironment env{{"PATH", "/usr/bin:/bin"}};
  EndpointModelLists lists{system_clock(), std::chrono::seconds(3)};
};

TEST_F(AccountRow, NoProviderRowGivesNoRow) { EXPECT_EQ(row(account_of("anthropic"), std::nullopt), std::nullopt); }

TEST_F(AccountRow, AKeyAccountSaysKeySavedAndItsState) {
  struct Case {
    AccountState state;
    bool ready;
    std::string detail;
  };
  const Case cases[] = {{AccountState::active, true, "key saved"},
                        {AccountState::reconnecting, false, "Reconnect required"},
                        {AccountState::removing, false, "Removing account"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const auto account = account_of("anthropic", c.state);
    Backend expected = kAnthropicRow;
    expected.provider = account.id;
    expected.label = "Work";
    expected.ready = c.ready;
    expected.detail = c.detail;
    // The fix goes in all three states, also where the row ends up not ready.
    expected.fix.reset();
    // Comparing whole rows also proves that the kind and the models are still the provider's.
    EXPECT_EQ(row(account, kAnthropicRow), expected);
  }
}

TEST_F(AccountRow, AClaudeAccountIsCheckedInItsHomeWithTheBuiltInModels) {
  // The script ignores its arguments and prints the signed-in status whatever it is asked.
  FakeCliTool claude("claude", R"(echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "w@example.com"}')");
  env.set("QIV_CLAUDE_BIN", claude.program().string());
  const auto account = account_of("claude");
  accounts->save(account);
  const auto got = row(account, subscription_row(CliTool::claude));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->provider, account.id);
  EXPECT_EQ(got->label, "Work");
  EXPECT_EQ(got->identity, "w@example.com");
  EXPECT_TRUE(got->ready);
  EXPECT_EQ(got->detail, "claude.ai");
  EXPECT_EQ(got->fix, std::nullopt);
  // Claude accounts are not listed from the tool, so these are the built-in options.
  EXPECT_EQ(got->models, (std::vector<std::string>{"sonnet", "opus", "fable"}));
  EXPECT_EQ(got->kind, BackendKind::subscription);
}

// `codex login status` answers as the script's first argument says; `codex
// app-server` lists one model.
std::string codex_script(std::string_view status_line) {
  // The login branch exits before "listed" is written, so that file shows whether the app server
  // was started. In the server branch id 1 answers the handshake, the lone got reads a message
  // that needs no reply, and id 2 answers the listing.
  return cli::scripted::script(std::string(R"(if [ "$1" = login ]; then echo ')") + std::string(status_line) + R"('; exit 0; fi
echo listed > "$FAKE_DIR/listed"
got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{"data":[{"id":"gpt-9","supportedReasoningEfforts":[{"reasoningEffort":"high"}]}]}}'
cat >/dev/null
)");
}

TEST_F(AccountRow, ACodexAccountListsItsOwnModelsOnlyWhenItServes) {
  struct Case {
    std::string status_line;
    AccountState state;
    bool ready;
    std::string detail;
    std::vector<std::string> models;
    std::optional<std::string> fix;
    bool listed;
  };
  // The third case is signed in, so the listing is tried, but a reconnecting account gets no use:
  // no server starts, the models stay "default", and the state's text replaces "ChatGPT".
  const Case cases[] = {
      {"Logged in using ChatGPT", AccountState::active, true, "ChatGPT", {"gpt-9"}, std::nullopt, true},
      {"Not logged in", AccountState::active, false, "not signed in", {"default"}, "codex login", false},
      {"Logged in using ChatGPT", AccountState::reconnecting, false, "Reconnect required", {"default"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // A new tool for each case, so a "listed" file from the case before cannot count.
    FakeCliTool codex("codex", codex_script(c.status_line));
    env.set("QIV_CODEX_BIN", codex.program().string());
    const auto account = account_of("codex", c.state);
    accounts->save(account);
    const auto got = row(account, subscription_row(CliTool::codex));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ready, c.ready);
    EXPECT_EQ(got->detail, c.detail);
    EXPECT_EQ(got->models, c.models);
    // Stamping the state changes readiness and detail but leaves the fix alone, so the fix is
    // compared for active accounts only.
    if (c.state == AccountState::active) {
      EXPECT_EQ(got->fix, c.fix);
    }
    EXPECT_EQ(codex.file("listed").empty(), !c.listed);
    // The use counted for the check is given back, whether the listing ran or was refused.
    EXPECT_EQ(account_use_count(account.id), 0u);
  }
}

TEST_F(AccountRow, AnEndpointAccountAsksWithItsOwnKey) {
  qiv::testing::FakeOpenAiService lab("acct-key");
  lab.models({"qwen3", "qwen3-big"});
  env.set("QIV_ENDPOINTS", "lab=" + lab.base_url());
  // Has no models and is not ready, so "connected" and both models can come only from asking the
  // service.
  const Backend lab_row{.provider = "lab", .label = "lab", .kind = BackendKind::endpoint, .detail = "no key (LAB_API_KEY)"};
  auto account = account_of("lab");
  account.provider = "lab";
  accounts->save(account, "acct-key");
  const auto got = row(account, lab_row);
  ASSERT_TRUE(got);
  // The endpoint was renamed to the account's model key for the lookup; the row must still carry
  // the account's id and name.
  EXPECT_EQ(got->provider, account.id);
  EXPECT_EQ(got->label, "Work");
  EXPECT_TRUE(got->ready);
  EXPECT_EQ(got->detail, "connected");
  EXPECT_EQ(got->models, (std::vector<std::string>{"qwen3", "qwen3-big"}));
  ASSERT_FALSE(lab.requests().empty());
  // The environment names the endpoint but holds no key for it, so this one came from the account.
  EXPECT_EQ(lab.requests().back().header("Authorization"), "Bearer acct-key");

  // Without its secret: not ready, the credential's text, the provider's models.
  auto keyless = account;
  // A new id is needed: saving without a key under the old id would leave "acct-key" stored there,
  // and the credential would still be found.
  keyless.id = "lab~00000000-2fa1-11d2-883f-0016d3cca427";
  accounts->save(keyless);
  const auto missing = row(keyless, lab_row);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ready);
  EXPECT_EQ(missing->detail, model_account_unavailable_error(keyless.id).message);
  EXPECT_EQ(missing->models, lab_row.models);
}

}  // namespace
}  // namespace qiv::model

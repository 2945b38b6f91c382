#include "qiv/connect/accounts/account_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/model/account_clients.hpp"
#include "qiv/model/accounts.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/model/cli/command_lines.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/usage_table.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using model::AccountState;
using model::ModelAccount;
using testing::FakeHttpServer;
using testing::Reply;

constexpr std::string_view kGoodKey = "sk-good-0123456789abcdefghij";
constexpr std::string_view kBadKey = "sk-bad-0123456789abcdefghijk";

// Sets a variable of the process for one test; the model clients read the
// process's own environment.
class ProcessVariable {
 public:
  ProcessVariable(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ProcessVariable() { ::unsetenv(name_); }
  ProcessVariable(const ProcessVariable&) = delete;
  ProcessVariable& operator=(const ProcessVariable&) = delete;

 private:
  const char* name_;
};

std::string outcome(const std::expected<Json, std::string>& answer) {
  return answer ? answer->dump() : "error " + answer.error();
}

// The actions over a sealed secrets file and the account store of the key
// source the model layer asks; key checks go to a loopback fake that takes
// one key and refuses the rest.
class AccountActions : public ::testing::Test {
 protected:
  AccountActions() {
    env_.set("QIV_SECRETS_KEY", "h7Vf0Jm3kXo5m0N0Gc0h9q3ZQ3b2Yw7l1o0a8t9y2Ek=");
    env_.set("QIV_CLAUDE_BIN", (dir_ / "no-claude").string());
    env_.set("QIV_CODEX_BIN", (dir_ / "no-codex").string());
    secrets_ = SecretStore::open(dir_.path(), env_).value();
    server_.on("GET", "/v1/models", [](const testing::RecordedRequest& request) {
      return Reply::whole(request.header("authorization") == "Bearer " + std::string(kGoodKey) ? 200 : 401, "{}");
    });
    checks_ = {.openai_default_base = server_.url("/v1"),
               .anthropic_default_base = server_.url("/v1"),
               .time_limit = std::chrono::milliseconds(15'000)};
    keys_ = std::make_shared<ApiKeyStore>(dir_.path(), secrets_, env_, checks_);
    model::model_key_source_register(keys_);
    services_.store = std::shared_ptr<ModelAccountStore>(keys_, &keys_->account_store());
    services_.env = &env_;
    services_.checks = checks_;
  }
  ~AccountActions() override { model::model_key_source_register(nullptr); }

  std::expected<Json, std::string> act(std::string_view method, Json params = Json::object()) {
    return model_account_action(services_, method, params, {});
  }
  ModelAccount account(const std::expected<Json, std::string>& answer) {
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    return rec::read<ModelAccount>(*answer).value_or(ModelAccount{});
  }
  ModelAccount add(std::string provider, std::string key = "", std::string name = "") {
    return account(act("model_account_add", {{"provider", provider}, {"request", new_uuid_v4()}, {"name", name},
                                             {"key", key}}));
  }

  testing::TempDir dir_;
  model::MapEnvironment env_;
  std::shared_ptr<SecretStore> secrets_;
  FakeHttpServer server_;
  KeyCheckSettings checks_;
  std::shared_ptr<ApiKeyStore> keys_;
  AccountActionServices services_;
};

TEST(AccountActionRefusals, WithoutAStoreAndForOtherMethods) {
  const AccountActionServices none;
  for (const char* method : {"model_accounts", "model_account_add", "model_account_key", "model_account_rename",
                             "model_account_remove", "model_account_reconnect"}) {
    EXPECT_EQ(outcome(model_account_action(none, method, Json::object(), {})),
              "error This computer cannot save accounts.")
        << method;
  }
  EXPECT_EQ(outcome(model_account_action(none, "model_account_drop", Json::object(), {})),
            "error Unknown account action");
  // Usage needs no store: a provider without reports says so.
  EXPECT_EQ(outcome(model_account_action(none, "model_account_usage", {{"account", "claude"}}, {})),
            "error This provider reports usage while it works.");
}

TEST_F(AccountActions, AddsOnceAChecksKeyAndNeverAnswersIt) {
  const std::string request = new_uuid_v4();
  const Json params{{"provider", "openai"}, {"request", request}, {"name", " Work "}, {"key", kGoodKey}};
  const auto first = act("model_account_add", params);
  const auto again = act("model_account_add", {{"provider", "openai"}, {"request", request}, {"key", kBadKey}});
  EXPECT_EQ(outcome(again), outcome(first));  // the same account, nothing checked
  const auto made = account(first);
  EXPECT_EQ(made.id, "openai~" + request);
  EXPECT_EQ(made.name, "Work");
  EXPECT_EQ(made.state, AccountState::active);
  EXPECT_EQ(server_.requests().size(), 1U);
  EXPECT_EQ(outcome(first).find(kGoodKey), std::string::npos);
  EXPECT_EQ(keys_->account_key(made.id), std::string(kGoodKey));

  // A refused key makes nothing.
  EXPECT_EQ(outcome(act("model_account_add", {{"provider", "openai"}, {"request", new_uuid_v4()}, {"key", kBadKey}})),
            "error That key was not accepted.");
  EXPECT_EQ(outcome(act("model_account_add", {{"provider", "openai"}, {"request", new_uuid_v4()}, {"key", " "}})),
            "error Paste a valid key first.");
  // A subscription takes no key: it is signed in through its tool.
  const auto claude = add("claude", std::string(kGoodKey));
  EXPECT_EQ(claude.state, AccountState::reconnecting);
  EXPECT_EQ(secrets_->get(account_secret_name(claude.id)).value(), std::nullopt);
  EXPECT_EQ(outcome(act("model_accounts")), model::model_accounts_json({made, claude}).dump());
}

TEST_F(AccountActions, ANewKeyReconnectsTheAccountOnceItIsIdle) {
  const auto made = add("openai", std::string(kGoodKey));
  const auto claude = add("claude");
  EXPECT_EQ(outcome(act("model_account_key", {{"account", claude.id}, {"key", kGoodKey}})),
            "error Use Sign in for this account.");

  model::usage_put({.account = made.id, .plan = std::nullopt, .windows = {}, .limited = false, .reported_ms = 5});
  EXPECT_EQ(outcome(act("model_account_key", {{"account", made.id}, {"key", kBadKey}})),
            "error That key was not accepted.");
  EXPECT_EQ(keys_->account_store().get(made.id).value(), made);  // unchanged
  EXPECT_TRUE(model::usage_get(made.id).has_value());  // kept

  {
    auto use = model::account_use_begin(made);
    ASSERT_TRUE(use) << use.error().message;
    EXPECT_EQ(outcome(act("model_account_key", {{"account", made.id}, {"key", kGoodKey}})),
              "error This account is finishing a request. Try again when it finishes.");
    EXPECT_EQ(keys_->account_store().get(made.id)->state, AccountState::reconnecting);
  }
  const auto keyed = account(act("model_account_key", {{"account", made.id}, {"key", kGoodKey}}));
  EXPECT_EQ(keyed.state, AccountState::active);
  EXPECT_EQ(keyed.revision, made.revision + 2);
  EXPECT_EQ(model::usage_get(made.id), std::nullopt);
}

TEST_F(AccountActions, RenamesAndReconnects) {
  const auto made = add("openai", std::string(kGoodKey));
  EXPECT_EQ(account(act("model_account_rename", {{"account", made.id}, {"name", "Home"}})).name, "Home");
  EXPECT_EQ(outcome(act("model_account_rename", {{"account", made.id}, {"name", "  "}})),
            "error Use a name of 1 to 80 characters.");
  {
    auto use = model::account_use_begin(made);
    ASSERT_TRUE(use);
    EXPECT_EQ(outcome(act("model_account_reconnect", {{"account", made.id}})),
              "error This account is busy. Try again when its request finishes.");
  }
  const auto again = account(act("model_account_reconnect", {{"account", made.id}}));
  EXPECT_EQ(again.state, AccountState::reconnecting);
  EXPECT_EQ(again.revision, made.revision + 1);
  ASSERT_TRUE(keys_->account_store().begin_removal(made.id));
  EXPECT_EQ(outcome(act("model_account_reconnect", {{"account", made.id}})),
            "error Finish removing this account first.");
  EXPECT_EQ(outcome(act("model_account_rename", {{"account", "openai~" + new_uuid_v4()}, {"name", "x"}})),
            "error This account was removed.");
}

TEST_F(AccountActions, RemovesAnIdleAccountAndLeavesATombstone) {
  const auto made = add("openai", std::string(kGoodKey));
  const auto home = keys_->account_store().account_home(made.id).value();
  {
    auto use = model::account_use_begin(made);
    ASSERT_TRUE(use);
    EXPECT_EQ(outcome(act("model_account_remove", {{"account", made.id}})),
              "error This account is finishing a request. Retry removal when it finishes.");
    EXPECT_EQ(keys_->account_store().get(made.id)->state, AccountState::removing);
  }
  EXPECT_EQ(outcome(act("model_account_remove", {{"account", made.id}})), "{}");
  EXPECT_EQ(outcome(act("model_accounts")), "[]");
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_EQ(secrets_->get(account_secret_name(made.id)).value(), std::nullopt);
  EXPECT_EQ(outcome(act("model_account_remove", {{"account", made.id}})), "error This account was removed.");

  // A subscription never signed in goes although its tool is not installed;
  // one signed in must be signed out by its tool first.
  const auto unused = add("claude");
  EXPECT_EQ(outcome(act("model_account_remove", {{"account", unused.id}})), "{}");
  const auto signed_in = add("claude");
  ASSERT_TRUE(keys_->account_store().finish_sign_in(signed_in, "me@example.com"));
  EXPECT_EQ(outcome(act("model_account_remove", {{"account", signed_in.id}})),
            "error missing credential: Install claude to remove its saved sign-in.");
  EXPECT_EQ(keys_->account_store().get(signed_in.id)->state, AccountState::removing);
}

// The tool signs the account out in the account's own home; a failed
// sign-out stops the removal.
TEST_F(AccountActions, SignsASubscriptionOutThroughItsTool) {
  const struct {
    const char* provider;
    const char* variable;
    std::vector<std::string> args;
  } tools[] = {{"claude", "QIV_CLAUDE_BIN", {"auth", "logout"}}, {"codex", "QIV_CODEX_BIN", {"logout"}}};
  for (const auto& tool : tools) {
    testing::FakeCliTool fake(tool.provider, R"(printf '%s' "${CLAUDE_CONFIG_DIR}${CODEX_HOME}" > "$FAKE_DIR/home"
[ -f "$FAKE_DIR/fail" ] && exit 3
exit 0)");
    env_.set(tool.variable, fake.program().string());
    const auto made = add(tool.provider);
    const auto home = keys_->account_store().account_home(made.id).value();
    std::ofstream(fake.dir() / "fail") << "";
    ASSERT_TRUE(keys_->account_store().finish_sign_in(made, "me@example.com"));
    EXPECT_EQ(outcome(act("model_account_remove", {{"account", made.id}})),
              "error " + std::string(tool.provider) +
                  " error: This account is unavailable. Choose an account or reconnect it in Models.");
    EXPECT_EQ(keys_->account_store().get(made.id)->state, AccountState::removing);
    std::filesystem::remove(fake.dir() / "fail");
    EXPECT_EQ(outcome(act("model_account_remove", {{"account", made.id}})), "{}") << tool.provider;
    EXPECT_EQ(fake.args(), tool.args);
    EXPECT_EQ(fake.file("home"), home.string());
  }
}

// The set-up job's sign-in runs under a reconnecting account and
// marks its home as used; a removing account has none.
TEST_F(AccountActions, ASignInCommandMarksTheHomeUsed) {
  const auto made = add("codex");
  const auto home = keys_->account_store().account_home(made.id).value();
  ASSERT_TRUE(std::filesystem::exists(home / model::kSetupUnusedMarker));
  const auto sign_in = model::model_accounts()->sign_in_environment(made);
  ASSERT_TRUE(sign_in);
  EXPECT_EQ(sign_in->at("CODEX_HOME"), home.string());
  EXPECT_EQ(sign_in->at("OPENAI_API_KEY"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home / model::kSetupUnusedMarker));
  EXPECT_TRUE(model::model_accounts()->sign_in_environment(made));  // the marker already gone

  os::Command model_run{.program = "codex"};
  EXPECT_TRUE(model::cli::cli_account_environment(model_run, made));  // reconnecting passes
  const auto removing = keys_->account_store().begin_removal(made.id).value();
  for (const auto& copy : {made, removing}) {
    os::Command refused{.program = "codex"};
    const auto answer = model::cli::cli_account_environment(refused, copy);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "codex error: This account is unavailable. Choose an account or reconnect it in Models.");
    EXPECT_TRUE(refused.env.empty());
  }
}

TEST_F(AccountActions, UsageIsAskedOnlyOfCodex) {
  EXPECT_EQ(outcome(act("model_account_usage", {{"account", "codex"}})),
            "error missing credential: Codex is not installed.");
  EXPECT_EQ(outcome(act("model_account_usage", {{"account", "codex~" + new_uuid_v4()}})),
            "error This account was removed.");
  const auto claude = add("claude");
  EXPECT_EQ(outcome(act("model_account_usage", {{"account", claude.id}})),
            "error This provider reports usage while it works.");
}

// Usage is read from the Codex app server itself, for the tool's own sign-in
// or in a saved account's home; a server that does not answer in time ends
// the refresh, and the account's use, with the timed-out error.
TEST_F(AccountActions, CodexUsageIsRefreshedFromItsAppServer) {
  testing::FakeCliTool codex("codex", model::cli::scripted::script(R"(printf '%s' "${CODEX_HOME-none}" > "$FAKE_DIR/home"
got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{"rateLimits":{"planType":"plus","primary":{"usedPercent":40,"windowDurationMins":300}}}}'
while read -r rest; do :; done)"));
  env_.set("QIV_CODEX_BIN", codex.program().string());
  const auto own = act("model_account_usage", {{"account", "codex"}});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->at("account"), "codex");
  EXPECT_EQ(own->at("plan"), "plus");
  EXPECT_EQ(own->at("windows"), Json::parse(R"([{"minutes":300,"used_percent":40.0}])"));
  EXPECT_EQ(codex.file("home"), "none");

  const auto made = add("codex");
  ASSERT_TRUE(keys_->account_store().finish_sign_in(made, "me@example.com"));
  const auto saved = act("model_account_usage", {{"account", made.id}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("account"), made.id);
  EXPECT_EQ(codex.file("home"), keys_->account_store().account_home(made.id).value().string());
  EXPECT_EQ(model::account_use_count(made.id), 0U);

  testing::FakeCliTool silent("codex", model::cli::scripted::script(R"(got; say '{"id":1,"result":{}}'
while read -r rest; do :; done)"));
  env_.set("QIV_CODEX_BIN", silent.program().string());
  services_.usage_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome(act("model_account_usage", {{"account", made.id}})),
            "error codex error: Usage refresh timed out. Try again.");
  EXPECT_EQ(model::account_use_count(made.id), 0U);
}

// The answers of a refresh that gets no fresh report: a server that cannot
// start, a refused read that keeps the older record, and a silent server
// whose caller is answered at the limit, its account's use already ended.
TEST_F(AccountActions, ACodexUsageRefreshWithoutAFreshReportSaysWhy) {
  const auto made = add("codex");
  ASSERT_TRUE(keys_->account_store().finish_sign_in(made, "me@example.com"));
  testing::FakeCliTool broken("codex", "exit 3");
  env_.set("QIV_CODEX_BIN", broken.program().string());
  EXPECT_EQ(outcome(act("model_account_usage", {{"account", made.id}})),
            "error codex error: Could not refresh usage. Try again.");

  const model::SubscriptionUsage older{.account = made.id, .plan = "plus",
                                       .windows = {{.bucket = {}, .minutes = 60, .used_percent = 5, .resets_at = {}}},
                                       .reported_ms = 7};
  model::usage_put(older);
  testing::FakeCliTool refusing("codex", model::cli::scripted::script(R"(got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"error":{"message":"not signed in"}}'
while read -r rest; do :; done)"));
  env_.set("QIV_CODEX_BIN", refusing.program().string());
  EXPECT_EQ(outcome(act("model_account_usage", {{"account", made.id}})),
            "error codex error: Usage is unavailable. Try again later.");
  EXPECT_EQ(model::usage_get(made.id), older);

  testing::FakeCliTool silent("codex", model::cli::scripted::script(R"(got; say '{"id":1,"result":{}}'
while read -r rest; do :; done)"));
  env_.set("QIV_CODEX_BIN", silent.program().string());
  services_.usage_limit = std::chrono::milliseconds(300);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(act("model_account_usage", {{"account", made.id}})),
            "error codex error: Usage refresh timed out. Try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300) + std::chrono::seconds(1));
  EXPECT_EQ(model::account_use_count(made.id), 0U);
  model::usage_remove(made.id);
}

// A saved "openai~<uuid>" account serves model requests with its own key;
// each request is one use, and a reconnected account refuses the old client.
TEST_F(AccountActions, AnOpenAiAccountServesRequestsWithItsKey) {
  std::vector<std::shared_ptr<testing::StreamFeed>> feeds{std::make_shared<testing::StreamFeed>(),
                                                          std::make_shared<testing::StreamFeed>()};
  std::atomic<std::size_t> next{0};
  server_.on("POST", "/v1/chat/completions", [&](const testing::RecordedRequest&) {
    return Reply::streamed(feeds.at(next++ % feeds.size()));
  });
  const ProcessVariable base("OPENAI_BASE_URL", server_.url("/v1"));
  const auto made = add("openai", std::string(kGoodKey));
  auto client = model::model_client_create(made.id, "gpt-5-mini");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->label(), made.id + " gpt-5-mini");
  EXPECT_EQ((*client)->account_revision(), made.revision);
  const std::vector<model::ChatMessage> messages{model::ChatMessage::with_text(model::ChatRole::user, "hi")};

  std::vector<std::string> replies(2);
  std::vector<std::thread> asks;
  for (std::size_t i = 0; i < 2; ++i) {
    asks.emplace_back([&, i] {
      auto reply = (*client)->ask("", messages, {}, {});
      replies[i] = reply ? reply->text : reply.error().message;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(model::account_use_count(made.id), 2U);
  for (auto& feed : feeds) {
    feed->send(R"({"choices":[{"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}]})");
    feed->finish();
  }
  for (auto& ask : asks) ask.join();
  EXPECT_EQ(replies, (std::vector<std::string>{"hello", "hello"}));
  EXPECT_EQ(model::account_use_count(made.id), 0U);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3U);  // the key check, then the two asks
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + std::string(kGoodKey));

  ASSERT_TRUE(keys_->account_store().begin_reconnect(made.id));
  const auto refused = (*client)->ask("", messages, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "openai error: This account is unavailable. Choose an account or reconnect it in Models.");
  EXPECT_EQ(model::account_use_count(made.id), 0U);
}

// The lane table's command-line back end runs `claude` for a saved account
// in the account's own home, with no provider key and none of our secrets.
TEST_F(AccountActions, TheLaneTableServesAClaudeAccountInItsHome) {
  testing::FakeCliTool claude("claude", R"(printf '%s|%s|%s' "$CLAUDE_CONFIG_DIR" "${ANTHROPIC_API_KEY-unset}" "${QIV_SECRETS_KEY-unset}" > "$FAKE_DIR/env"
while read -r line; do
  echo '{"type":"result","subtype":"success","result":"{\\"action\\":\\"reply\\",\\"text\\":\\"ok\\",\\"tool_calls\\":[]}","session_id":"s1","usage":{"input_tokens":1,"output_tokens":1}}'
  exit 0
done)");
  const ProcessVariable bin("QIV_CLAUDE_BIN", claude.program().string());
  const ProcessVariable key("ANTHROPIC_API_KEY", "sk-ant-not-for-children");
  const ProcessVariable secret("QIV_SECRETS_KEY", "h7Vf0Jm3kXo5m0N0Gc0h9q3ZQ3b2Yw7l1o0a8t9y2Ek=");
  const auto made = add("claude");
  ASSERT_TRUE(keys_->account_store().finish_sign_in(made, "me@example.com"));
  const auto home = keys_->account_store().account_home(made.id).value();

  // The model choice as a chat or an agent names it.
  const auto choice = model::split_model_spec(made.id + ":sonnet", "", nullptr);
  EXPECT_EQ(choice, (model::SpecParts{made.id, "sonnet"}));
  const auto backend = model::DefaultVendorSource().backend_for(choice.provider, choice.model);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->account_key(), made.id);
  const std::vector<model::ChatMessage> messages{model::ChatMessage::with_text(model::ChatRole::user, "hi")};
  const auto opened = backend->open("be brief", {}, messages, {});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->reply.text, "ok");
  EXPECT_EQ(claude.file("env"), home.string() + "|unset|unset");
  const auto args = claude.args();
  EXPECT_NE(std::find(args.begin(), args.end(), "sonnet"), args.end());
}

}  // namespace
}  // namespace qiv::connect

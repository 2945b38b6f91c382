#include "qiv/model/cli/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qiv/core/records/uuid.hpp"
#include "qiv/model/account_clients.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/limiter.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::model::cli {
namespace {

using namespace std::chrono_literals;

// A `claude` that answers every input line with a streamed reply and a
// result, numbering its answers; it keeps its pid and the lines it read.
constexpr std::string_view kLiveClaude = R"(
echo $$ > "$FAKE_DIR/pid"
n=0
while IFS= read -r line; do
  n=$((n+1))
  printf '%s\n' "$line" >> "$FAKE_DIR/lines"
  echo '{"type":"system","subtype":"init"}'
  echo '{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"StructuredOutput"}}}'
  echo '{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"action\":\"reply\",\"text\":\"Hel"}}}'
  echo '{"type":"result","session_id":"sess-1","structured_output":{"action":"reply","text":"Hello '$n'","tool_calls":[]},"usage":{"input_tokens":3,"cache_read_input_tokens":100,"cache_creation_input_tokens":20,"output_tokens":50}}'
done)";

MapEnvironment tool_env(const testing::FakeCliTool& tool, const char* variable) {
  const char* path = std::getenv("PATH");
  return MapEnvironment{{variable, tool.program().string()}, {"PATH", path ? path : "/usr/bin:/bin"}};
}

std::unique_ptr<CliClient> client_for(CliTool tool, std::string_view spec, const Environment& env) {
  auto client = CliClient::create(tool, spec, std::nullopt, env);
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

void end_and_wait(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(fd, 0);
  ::kill(pid, SIGKILL);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ::close(fd);
}

CliTurnRequest request(SessionChoice session, const TextSink* sink = nullptr) {
  return CliTurnRequest{.session = std::move(session), .prompt = "hi", .pictures = {}, .system = "be kind",
                        .tools = {}, .sink = sink};
}

TEST(CliClientClaude, TwoTurnsInOneKeptChildWithStreamedText) {
  testing::FakeCliTool claude("claude", kLiveClaude);
  const auto env = tool_env(claude, "QIV_CLAUDE_BIN");
  auto client = client_for(CliTool::claude, "opus@high", env);
  std::string seen;
  const TextSink sink = [&](std::string_view piece) { seen += piece; };
  const auto first = client->turn(request(SessionChoice::start("sess-1"), &sink), {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->text, "Hello 1");
  EXPECT_EQ(seen, "Hello 1");
  EXPECT_EQ(first->session_id, "sess-1");
  EXPECT_EQ(first->usage, (Usage{.prompt_tokens = 123, .completion_tokens = 50, .measured = true, .cached_tokens = 100,
                                 .cache_write_tokens = 20}));
  const std::string pid = claude.file("pid");
  const auto second = client->turn(request(SessionChoice::resume("sess-1")), {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->text, "Hello 2");  // the same child answered again
  EXPECT_EQ(claude.file("pid"), pid);
  EXPECT_EQ(claude.file("lines"),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n"
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n");
  const auto args = claude.args();
  EXPECT_NE(std::find(args.begin(), args.end(), "--session-id"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--system-prompt-file"), args.end());

  // The kept child is killed: the next turn starts a new one that resumes.
  end_and_wait(std::stoi(pid));
  const auto third = client->turn(request(SessionChoice::resume("sess-1")), {});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->text, "Hello 1");
  const auto resumed = claude.args();
  const auto at = std::find(resumed.begin(), resumed.end(), "--resume");
  ASSERT_NE(at, resumed.end());
  EXPECT_EQ(*(at + 1), "sess-1");
  client->shared()->shutdown();
}

TEST(CliClientClaude, FailuresAreWordedForThePerson) {
  struct Case {
    std::string script;
    std::string_view message;
  };
  const std::string reset = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch()).count() + 3601 + 30);
  const Case cases[] = {
      {R"(read -r line; echo '{"type":"result","is_error":true,"result":"Not logged in · Please run /login"}')",
       "claude error: Not logged in · Please run /login. Sign in with `claude auth login`"},
      {"read -r line; echo 'fatal: config broken' >&2; exit 1", "claude error: claude it stopped (fatal: config broken)"},
      {R"(read -r line
echo '{"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":)" + reset + R"(}}'
echo '{"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}}'
echo '{"type":"result","is_error":true,"result":"Claude usage limit reached..."}')",
       "claude error: Claude subscription: Claude usage limit reached. It resets in 1 h 1 min. Use another model "
       "meanwhile (/model)."},
  };
  for (const auto& c : cases) {
    testing::FakeCliTool claude("claude", c.script);
    const auto env = tool_env(claude, "QIV_CLAUDE_BIN");
    auto client = client_for(CliTool::claude, "", env);
    const auto reply = client->turn(request(SessionChoice::one_shot()), {});
    ASSERT_FALSE(reply) << c.script;
    // Reset 3,631 s ahead reads "1 h 1 min" for the next 30 s.
    EXPECT_EQ(reply.error().message, c.message);
  }
}

TEST(CliClientClaude, NoResultWithinTheLimitEndsTheChild) {
  testing::FakeCliTool claude("claude", R"(echo $$ > "$FAKE_DIR/pid"; while read -r line; do echo '{"type":"system"}'; done)");
  const auto env = tool_env(claude, "QIV_CLAUDE_BIN");
  auto client = client_for(CliTool::claude, "", env);
  client->set_reply_limit(1s);
  const auto reply = client->turn(request(SessionChoice::start("s")), {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "claude error: no reply within 1s");
  // Ended (a zombie or reaped), not left running.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(claude.file("pid")), 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
    ::close(fd);
  }
}

TEST(CliClientClaude, AForeignToolBlockIsRepairedOnce) {
  // Answers with a tool block of its own unless it is asked to answer again.
  testing::FakeCliTool claude("claude", R"(
IFS= read -r line
case "$line" in
  *"Answer again"*)
    echo '{"type":"result","result":"{\"action\":\"call_tools\",\"text\":\"\",\"tool_calls\":[{\"name\":\"read\",\"arguments\":{\"p\":1}}]}","usage":{"input_tokens":2,"output_tokens":3}}' ;;
  *)
    echo '{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"Bash"}}}'
    echo '{"type":"result","result":"{\"action\":\"reply\",\"text\":\"I could not run it\",\"tool_calls\":[]}","usage":{"input_tokens":1,"output_tokens":1}}' ;;
esac)");
  const auto env = tool_env(claude, "QIV_CLAUDE_BIN");
  auto client = client_for(CliTool::claude, "", env);
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::user, "read it")};
  const std::vector<ToolDef> tools = {{"read", "Reads", Json{{"type", "object"}}}};
  const auto reply = client->ask(" ", messages, tools, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->tool_calls, (std::vector<ToolCall>{{"claude_0_0", "read", Json{{"p", 1}}}}));
  EXPECT_EQ(reply->usage, (Usage{.prompt_tokens = 3, .completion_tokens = 4, .measured = true}));
  // Without host tools a gave-up answer stands.
  const auto plain = client->ask(" ", messages, {}, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "I could not run it");
}

TEST(CliClientFactory, LabelsAndSpecs) {
  testing::FakeCliTool claude("claude", "exit 0");
  const auto env = tool_env(claude, "QIV_CLAUDE_BIN");
  auto client = client_for(CliTool::claude, "opus@high", env);
  EXPECT_EQ(client->label(), "claude opus@high");
  EXPECT_EQ(client->spec(), "claude:opus@high");
  EXPECT_EQ(client_for(CliTool::codex, " ", env)->label(), "codex default");
  EXPECT_EQ(client_for(CliTool::codex, "", env)->context_window(), 272'000u);
  EXPECT_FALSE(client_for(CliTool::codex, "", env)->keeps_conversation());

  ProviderFactory factory(env);
  register_cli_back_ends(factory, env);
  const auto made = factory.create("claude", "opus@high");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)->label(), "claude opus@high");
  const auto refused = factory.create("claude", "opus@ultra");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "claude error: effort `ultra` is unavailable; choose low, medium, high, xhigh, max");
}

// Codex runs its own commands, so it cannot be held to an execution's
// approvals; every client that stands in front of it says so too.
TEST(CliClientFactory, OnlyCodexCannotEnforceAnExecutionsPermissions) {
  testing::FakeCliTool claude("claude", "exit 0");
  const auto env = tool_env(claude, "QIV_CLAUDE_BIN");
  EXPECT_TRUE(client_for(CliTool::claude, "opus@high", env)->enforces_permissions());
  std::shared_ptr<const CliClient> codex = client_for(CliTool::codex, "", env);
  EXPECT_FALSE(codex->enforces_permissions());
  EXPECT_FALSE(static_cast<const SessionBackend&>(*codex).enforces_permissions());

  const ModelAccount account{.id = "work", .provider = "codex"};
  auto limiter = std::make_shared<CapacityLimiter>("codex", provider_capacity("codex", env));
  const std::vector<std::pair<std::string, SharedClient>> fronts{
      {"limited", std::make_shared<LimitedClient>(codex, limiter)},
      {"account", std::make_shared<AccountBoundClient>(account, "default", codex)},
      {"one shot", std::make_shared<OneShotClient>(codex)},
  };
  for (const auto& [name, front] : fronts) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(front->enforces_permissions());
  }
  auto table = LaneTable::create(LaneTableOptions::from_env(env));
  auto lane = table->find_or_open("session/c1", codex, {});
  ASSERT_TRUE(lane);
  EXPECT_FALSE(lane->enforces_permissions());
  // Any other back end routes every action through the host.
  EXPECT_TRUE(MockClient(MockSetup{}).enforces_permissions());
}

}  // namespace
}  // namespace qiv::model::cli

namespace qiv::model::cli {
namespace {

TEST(CliClientSessions, OpenContinueAndReleaseWithItsFile) {
  testing::FakeCliTool claude("claude", std::string(kLiveClaude).replace(std::string(kLiveClaude).find("sess-1"), 6,
                                                                          "0123abcd-9"));
  testing::TempDir config;
  const char* path = std::getenv("PATH");
  MapEnvironment env{{"QIV_CLAUDE_BIN", claude.program().string()},
                     {"PATH", path ? path : "/usr/bin:/bin"},
                     {"CLAUDE_CONFIG_DIR", config.path().string()}};
  auto client = client_for(CliTool::claude, "", env);
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::user, "hello")};
  const auto opened = client->open("be kind", {}, messages, {});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->vendor, "0123abcd-9");
  LaneDelta delta;
  delta.messages = {ChatMessage::with_text(ChatRole::user, "again")};
  const auto next = client->resume(opened->vendor, LaneBase{"be kind", {}}, delta, {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->text, "Hello 2");
  EXPECT_NE(claude.file("lines").find("<new_messages>\\n<user>\\nagain"), std::string::npos);

  const auto folder = cli_work_folder();
  ASSERT_TRUE(folder);
  const auto file = config.write("projects/" + claude_project_folder_name(*folder) + "/0123abcd-9.jsonl", "{}");
  const pid_t pid = std::stoi(claude.file("pid"));
  client->close_vendor_session(opened->vendor, {});
  EXPECT_FALSE(std::filesystem::exists(file));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {  // ended: a zombie for a moment, or already gone
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
    ::close(fd);
  }
}

TEST(CliClientSessions, ProjectFolderNames) {
  EXPECT_EQ(claude_project_folder_name("/nonexistent/qiv-cli-model/\u00e9x"), "-nonexistent-qiv-cli-model--x");
}

// A `codex` that refuses any schema whose tool arguments are not JSON text,
// like a service that finds the typed schema invalid.
constexpr std::string_view kPickyCodex = R"(
cat >/dev/null
for a in "$@"; do [ "$prev" = "--output-schema" ] && schema="$a"; prev="$a"; done
if grep -q '"arguments":{"type":"string"}' "$schema"; then
  echo '{"type":"thread.started","thread_id":"th-1"}'
  printf '%s\n' '{"type":"item.completed","item":{"type":"agent_message","text":"{\"action\":\"call_tools\",\"text\":\"\",\"tool_calls\":[{\"name\":\"read\",\"arguments\":\"{\\\"p\\\":1}\"}]}"}}'
else
  echo '{"type":"error","message":"400 Bad Request: invalid_json_schema: Invalid schema for response_format"}'
  exit 1
fi)";

TEST(CliClientCodex, ARefusedTypedSchemaFallsBackToTheLegacyOneNextTurn) {
  testing::FakeCliTool codex("codex", kPickyCodex);
  const auto env = tool_env(codex, "QIV_CODEX_BIN");
  // Refusals are remembered for the process: a model name of its own.
  auto client = client_for(CliTool::codex, "picky-" + new_uuid_v4(), env);
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::user, "read it")};
  const std::vector<ToolDef> tools = {
      {"read", "Reads", Json{{"type", "object"}, {"properties", {{"p", {{"type", "integer"}}}}}}}};
  testing::LogCapture logs;
  const auto refused = client->ask("", messages, tools, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ModelErrorKind::Refused);
  EXPECT_TRUE(refused.error().message.starts_with("codex refused the request: the reply schema was refused ("))
      << refused.error().message;
  EXPECT_NE(logs.text().find("codex refused the typed reply schema"), std::string::npos);
  const auto next = client->ask("", messages, tools, {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->tool_calls, (std::vector<ToolCall>{{"codex_0_0", "read", Json{{"p", 1}}}}));
}

TEST(CliClientCodex, AFirstTurnWithoutAThreadIdFails) {
  // No app server here (it ends at once), so the first turn goes to `codex exec`.
  testing::FakeCliTool codex("codex", R"([ "$1" = app-server ] && exit 1
cat >/dev/null
echo '{"type":"item.completed","item":{"type":"agent_message","text":"{\"action\":\"reply\",\"text\":\"hi\",\"tool_calls\":[]}"}}')");
  const auto env = tool_env(codex, "QIV_CODEX_BIN");
  auto client = client_for(CliTool::codex, "", env);
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::user, "hi")};
  const auto opened = client->open("", {}, messages, {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "codex error: codex reported no thread id");
  const auto asked = client->ask("", messages, {}, {});
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(asked->text, "hi");
  const auto args = codex.args();
  EXPECT_NE(std::find(args.begin(), args.end(), "--ephemeral"), args.end());
}

}  // namespace
}  // namespace qiv::model::cli

namespace qiv::model::cli {
namespace {

// The accounts layer's part: the saved accounts and their homes. Uses,
// hooks and environments are the seam's own.
class Accounts final : public ModelAccounts {
 public:
  mutable std::mutex mutex;
  std::vector<ModelAccount> accounts;
  mutable std::vector<std::string> uses;  // "+id" and "-id" in order, with the count then

  std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const override {
    std::lock_guard lock(mutex);
    for (const auto& a : accounts)
      if (a.id == id) return a;
    return std::nullopt;
  }
  std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount& account,
                                                                        std::string_view model) const override {
    return CliClient::create(*cli_tool_from_name(account.provider), model, account);
  }
  std::optional<std::filesystem::path> account_home(std::string_view id) const override {
    return std::filesystem::path("/nonexistent/homes") / id;
  }
  std::expected<void, ModelError> use_begin(const ModelAccount& account) const override {
    auto begun = ModelAccounts::use_begin(account);
    uses.push_back("+" + account.id + " " + std::to_string(in_use_count(account.id)));
    return begun;
  }
  void use_end(std::string_view id) const override {
    ModelAccounts::use_end(id);
    uses.push_back("-" + std::string(id) + " " + std::to_string(in_use_count(id)));
  }
};

class CliClientAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts->accounts = {ModelAccount{.id = "claude~work", .provider = "claude", .revision = 1}};
    set_model_accounts(accounts);
  }
  void TearDown() override { set_model_accounts(nullptr); }
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
};

TEST_F(CliClientAccounts, BindsAgainOnANewRevisionAndReportsARemovedAccount) {
  auto client = CliClient::create(CliTool::claude, "opus@high", accounts->accounts[0]);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->label(), "claude~work opus@high");
  EXPECT_EQ((*client)->spec(), "claude~work:opus@high");
  const auto same = (*client)->bind("c");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, nullptr);

  accounts->accounts[0].revision = 2;
  const auto rebound = (*client)->bind("c");
  ASSERT_TRUE(rebound) << rebound.error().message;
  ASSERT_NE(*rebound, nullptr);
  EXPECT_EQ((*rebound)->account_revision(), 2u);
  EXPECT_EQ((*rebound)->label(), "claude~work opus@high");

  accounts->accounts.clear();
  const auto removed = (*client)->bind("c");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "claude error: This account was removed. Choose an account in Models.");
}

TEST_F(CliClientAccounts, ATurnCountsOneUseAndRunsWithTheAccountsEnvironment) {
  testing::FakeCliTool claude("claude", R"(read -r line; printf '%s|%s' "$CLAUDE_CONFIG_DIR" "${ANTHROPIC_API_KEY-unset}" > "$FAKE_DIR/env"
echo '{"type":"result","result":"{\"action\":\"reply\",\"text\":\"ok\",\"tool_calls\":[]}"}')");
  const auto env = tool_env(claude, "QIV_CLAUDE_BIN");
  ::setenv("ANTHROPIC_API_KEY", "sk-not-for-children", 1);
  auto client = CliClient::create(CliTool::claude, "", accounts->accounts[0], env);
  ASSERT_TRUE(client);
  const auto reply = (*client)->turn(request(SessionChoice::one_shot()), {});
  ::unsetenv("ANTHROPIC_API_KEY");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(claude.file("env"), "/nonexistent/homes/claude~work|unset");
  EXPECT_EQ(accounts->uses, (std::vector<std::string>{"+claude~work 1", "-claude~work 0"}));

  const auto backend = session_model_create("claude~work", "opus", env);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->account_key(), "claude~work");
  EXPECT_EQ(session_model_create("claude~gone", "opus", env), nullptr);
  EXPECT_EQ(session_model_create("openai", "gpt", env), nullptr);
  EXPECT_NE(session_model_create("codex", "", env), nullptr);
}

// Signing an account out ends the children of the clients bound to it, but
// never while one of its requests runs.
TEST_F(CliClientAccounts, ReleasingTheAccountEndsItsClientsChildren) {
  auto client = CliClient::create(CliTool::claude, "", accounts->accounts[0]);
  ASSERT_TRUE(client);
  auto child = LiveProcess::spawn(os::Command{.program = "sh", .args = {"-c", "exec cat"}});
  ASSERT_TRUE(child);
  LiveProcess* process = child->get();
  (*client)->shared()->put("s", LiveSession{.process = std::move(*child), .system_file = std::nullopt});

  ASSERT_TRUE(accounts->use_begin(accounts->accounts[0]));
  const auto busy = accounts->holders_release(accounts->accounts[0], {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            "claude error: This account is unavailable. Choose an account or reconnect it in Models.");
  EXPECT_EQ(process->next_line(std::chrono::milliseconds(0), {}).kind, LiveLine::Kind::timed_out);
  accounts->use_end("claude~work");

  ASSERT_TRUE(accounts->holders_release(accounts->accounts[0], {}));
  EXPECT_FALSE((*client)->shared()->take("s").has_value());
  client->reset();
  EXPECT_TRUE(accounts->holders_release(accounts->accounts[0], {}));  // the client's hook is gone
}

// The table of uses: counted before the check, ended on every failure; the
// sole use of a reconnecting account's sign-in.
TEST_F(CliClientAccounts, UsesAreCountedAndEndedOnEveryPath) {
  ModelAccount work = accounts->accounts[0];
  ModelAccount stale = work;
  stale.revision = 7;
  EXPECT_FALSE(accounts->use_begin(stale));
  EXPECT_EQ(accounts->in_use_count(work.id), 0u);
  ASSERT_TRUE(accounts->use_begin(work));
  ASSERT_TRUE(accounts->use_begin(work));
  EXPECT_EQ(accounts->in_use_count(work.id), 2u);

  const auto busy = accounts->use_begin_exclusive(work);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "claude error: This account is busy. Try again when its request finishes.");
  EXPECT_EQ(accounts->in_use_count(work.id), 2u);
  accounts->use_end(work.id);
  accounts->use_end(work.id);
  accounts->use_end(work.id);  // no entry: nothing changes
  EXPECT_EQ(accounts->in_use_count(work.id), 0u);

  EXPECT_FALSE(accounts->use_begin_exclusive(work));  // active, not reconnecting
  EXPECT_EQ(accounts->in_use_count(work.id), 0u);
  accounts->accounts[0].state = AccountState::reconnecting;
  ASSERT_TRUE(accounts->use_begin_exclusive(work));
  EXPECT_EQ(accounts->in_use_count(work.id), 1u);
  EXPECT_FALSE(accounts->use_begin(work));  // a reconnecting account serves no request
  EXPECT_EQ(accounts->in_use_count(work.id), 1u);
  accounts->use_end(work.id);
}

TEST(CliChildEnvScrub, RemovesTheProvidersVariablesAndSetsTheHome) {
  using Changes = std::map<std::string, std::optional<std::string>>;
  const auto codex = cli_child_env_scrub({.id = "codex~a", .provider = "codex"}, "/h/codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (Changes{{"CODEX_API_KEY", std::nullopt},
                             {"CODEX_HOME", "/h/codex"},
                             {"CODEX_SQLITE_HOME", std::nullopt},
                             {"OPENAI_API_KEY", std::nullopt},
                             {"OPENAI_BASE_URL", std::nullopt},
                             {"OPENAI_IDENTITY_TOKEN", std::nullopt},
                             {"OPENAI_IDENTITY_TOKEN_FILE", std::nullopt}}));
  const auto claude = cli_child_env_scrub({.id = "claude~a", .provider = "claude"}, "/h/claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->size(), 9u);
  EXPECT_EQ(claude->at("CLAUDE_CONFIG_DIR"), "/h/claude");
  EXPECT_EQ(claude->at("CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR"), std::nullopt);
  EXPECT_FALSE(claude->contains("OPENAI_API_KEY"));
  const auto other = cli_child_env_scrub({.id = "openai~a", .provider = "openai"}, "/h");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "openai error: This account is unavailable. Choose an account or reconnect it in Models.");
}

// The provider factory's command-line clients, unbound and bound to an account.
TEST_F(CliClientAccounts, TheFactoryMakesLabelledClientsThatRebind) {
  const MapEnvironment env;
  ProviderFactory factory(env);
  factory.set_accounts(accounts);
  register_cli_back_ends(factory, env);
  const auto plain = factory.create("claude", "opus@high");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ((*plain)->label(), "claude opus@high");
  EXPECT_EQ((*plain)->spec(), "claude:opus@high");

  const auto bound = factory.create("claude~work", "opus@high");
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ((*bound)->label(), "claude~work opus@high");
  accounts->accounts[0].revision = 2;
  const auto rebound = (*bound)->bind("c");
  ASSERT_TRUE(rebound) << rebound.error().message;
  ASSERT_NE(*rebound, nullptr);
  EXPECT_EQ((*rebound)->account_revision(), 2u);
  EXPECT_EQ((*rebound)->label(), "claude~work opus@high");
}

}  // namespace
}  // namespace qiv::model::cli

namespace qiv::model::cli {
namespace {

TEST(CliClientSearch, TheToolsOwnSearchGivesHits) {
  testing::FakeCliTool codex("codex", R"(cat > "$FAKE_DIR/prompt"
printf '%s\n' '{"type":"thread.started","thread_id":"t"}'
printf '%s\n' '{"type":"item.completed","item":{"type":"agent_message","text":"{\"results\":[{\"title\":\"a\",\"url\":\"https://a\",\"snippet\":\"s\"},{\"title\":\"b\",\"url\":\"https://b\",\"snippet\":\"\"},{\"title\":\"c\",\"url\":\"https://c\",\"snippet\":\"\"}]}"}}')");
  const auto env = tool_env(codex, "QIV_CODEX_BIN");
  auto client = client_for(CliTool::codex, "", env);
  const auto hits = client->web_search("weather", 2, {});
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_TRUE(hits->has_value());
  EXPECT_EQ(**hits, (std::vector<WebHit>{{"a", "https://a", "s"}, {"b", "https://b", ""}}));
  EXPECT_EQ(codex.file("prompt"),
            "Search the web for: weather\n\nReturn up to 2 results from the search, each with its title, url and one "
            "sentence from or about the page. Do not answer the question yourself; only report what the search found.");
  const auto args = codex.args();
  EXPECT_EQ(args.front(), "--search");
  EXPECT_EQ(std::find(args.begin(), args.end(), "-m"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "web_search=\"disabled\""), args.end());
  EXPECT_EQ(kWebSearchResultsSchema.size(), 296u);
}

}  // namespace
}  // namespace qiv::model::cli

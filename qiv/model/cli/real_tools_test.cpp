// The real `claude` tool (pinned in qiv/testing/cli_tools) against the
// loopback Messages fake: never a real service.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qiv/model/cli/client.hpp"
#include "qiv/testing/fake_cli_tool.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/fake_responses_service.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::model::cli {
namespace {

// Tries QIV_SOURCE_DIR and then the current folder, and gives the first launcher that exists. The
// tests turn an empty result into a skip, so a machine without the tools does not fail.
std::optional<std::filesystem::path> pinned_tool(std::string_view name) {
  std::vector<std::filesystem::path> roots;
  if (const char* src = std::getenv("QIV_SOURCE_DIR")) roots.emplace_back(src);
  std::error_code ec;
  roots.push_back(std::filesystem::current_path(ec));
  for (const auto& root : roots) {
    const auto tool = root / "qiv" / "testing" / "cli_tools" / "node_modules" / ".bin" / std::string(name);
    // Absolute, because the tool may be started from a working folder other than the test's.
    if (std::filesystem::exists(tool, ec)) return std::filesystem::absolute(tool, ec);
  }
  return std::nullopt;
}

// Sets variables for the test's children and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv runs, since the pointer from getenv may not survive
      // the change. A variable that was not set is kept as nullopt, apart from one set to an empty
      // string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      // A variable that did not exist is removed again rather than left empty, because programs
      // can tell the two apart.
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Follows one conversation through three states: started, continued in the child that was kept,
// and continued after that child was ended. The requests that reach the fake service show whether
// the earlier turns were carried along.
TEST(RealClaude, TwoTurnsInOneChildOnTheMessagesFake) {
  const auto claude = pinned_tool("claude");
  if (!claude) GTEST_SKIP() << "the claude tool of qiv/testing/cli_tools is not installed";
  testing::FakeAnthropicService service;
  testing::TempDir home;
  // Declared after `service` and `home`, so the old variables are back before the folder and the
  // service they point to go away.
  ScopedEnv scoped{{"ANTHROPIC_BASE_URL", service.root_url()},
                   {"ANTHROPIC_API_KEY", "test-key"},
                   {"HOME", home.path().string()},
                   {"CLAUDE_CONFIG_DIR", (home / "config").string()},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                   {"DISABLE_AUTOUPDATER", "1"}};
  for (int i = 0; i < 4; ++i) {
    // The reply comes as input of a StructuredOutput call, so the client has to take "Hello there"
    // out of the JSON object. The usage numbers differ from one another so that a mix-up between
    // them would show.
    service.answer({.text = {}, .calls = {{"toolu_" + std::to_string(i), "StructuredOutput",
                                           R"({"action":"reply","text":"Hello there","tool_calls":[]})", 2}},
                    .usage = {.input = 3, .output = 50, .cache_read = 100, .cache_creation = 20}});
  }
  const char* path = std::getenv("PATH");
  // The client finds the tool's files where the child keeps them.
  MapEnvironment env{{"QIV_CLAUDE_BIN", claude->string()},
                     {"PATH", path ? path : "/usr/bin:/bin"},
                     {"CLAUDE_CONFIG_DIR", (home / "config").string()}};
  auto client = CliClient::create(CliTool::claude, "sonnet", std::nullopt, env);
  ASSERT_TRUE(client);
  std::string seen;
  // The sink holds a reference to `seen`, which must outlive the turn that streams into it.
  const TextSink sink = [&](std::string_view piece) { seen += piece; };
  const CliTurnRequest first{.session = SessionChoice::start("0b3c7e52-0000-4000-8000-000000000001"),
                             .prompt = "hi", .pictures = {}, .system = "be kind", .tools = {}, .sink = &sink};
  const auto reply = (*client)->turn(first, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "Hello there");
  // The sink gets the text of the reply and not the JSON around it.
  EXPECT_EQ(seen, "Hello there");
  // Prompt tokens include both cache counts: 3 input + 100 read + 20 written = 123. The cached
  // counts are also reported on their own.
  EXPECT_EQ(reply->usage, (Usage{.prompt_tokens = 123, .completion_tokens = 50, .measured = true, .cached_tokens = 100,
                                 .cache_write_tokens = 20}));
  // Resumes under the id the first turn reported. No sink is given, so the text is checked in the
  // reply alone.
  const CliTurnRequest second{.session = SessionChoice::resume(*reply->session_id),
                              .prompt = "again", .pictures = {}, .system = "be kind", .tools = {}, .sink = nullptr};
  const auto next = (*client)->turn(second, {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->text, "Hello there");
  EXPECT_EQ(next->session_id, reply->session_id);
  // The kept child sent the whole conversation, the first turn included.
  const auto last = service.requests().back().body;
  EXPECT_NE(last.find("again"), std::string::npos);
  // The quotes make this match "hi" as a whole JSON string and not as letters inside another word.
  EXPECT_NE(last.find("\"hi\""), std::string::npos);

  // The child is ended: the next turn resumes from the tool's session file.
  const auto folder = cli_work_folder();
  ASSERT_TRUE(folder);
  // Built with the same folder-name function that the client uses to delete the file, so a wrong
  // name shows here as a missing file.
  const auto session_file = home / "config" / "projects" / claude_project_folder_name(*folder) /
                            (*reply->session_id + ".jsonl");
  // Checked while the session is open; without it, the check after closing could pass for a file
  // that was never written.
  EXPECT_TRUE(std::filesystem::exists(session_file));
  (*client)->shared()->end(*reply->session_id);
  const CliTurnRequest third{.session = SessionChoice::resume(*reply->session_id),
                             .prompt = "once more", .pictures = {}, .system = "be kind", .tools = {}, .sink = nullptr};
  const auto resumed = (*client)->turn(third, {});
  ASSERT_TRUE(resumed) << resumed.error().message;
  const auto resumed_body = service.requests().back().body;
  EXPECT_NE(resumed_body.find("once more"), std::string::npos);
  // "again" belongs to the second turn and is not in the third prompt. With the child gone, it can
  // reach the service just by way of the saved session.
  EXPECT_NE(resumed_body.find("again"), std::string::npos);

  (*client)->close_vendor_session(*reply->session_id, {});
  // Closing the session removes its file as well, which needs the CLAUDE_CONFIG_DIR given to the
  // client in `env`.
  EXPECT_FALSE(std::filesystem::exists(session_file));
}

// Runs the tool with a fresh home and no key, and expects the turn to fail with a message that
// tells the user what to do.
TEST(RealClaude, SignedOutSaysHowToSignIn) {
  const auto claude = pinned_tool("claude");
  if (!claude) GTEST_SKIP() << "the claude tool of qiv/testing/cli_tools is not installed";
  testing::TempDir home;
  ScopedEnv scoped{{"HOME", home.path().string()},
                   {"CLAUDE_CONFIG_DIR", (home / "config").string()},
                   {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  // ScopedEnv can set variables but not remove them, so the key is saved and put back by hand. It
  // is copied because the pointer from getenv may not outlast unsetenv.
  const char* old_key = std::getenv("ANTHROPIC_API_KEY");
  const std::optional<std::string> saved_key = old_key ? std::optional<std::string>(old_key) : std::nullopt;
  ::unsetenv("ANTHROPIC_API_KEY");
  const char* path = std::getenv("PATH");
  MapEnvironment env{{"QIV_CLAUDE_BIN", claude->string()}, {"PATH", path ? path : "/usr/bin:/bin"}};
  auto client = CliClient::create(CliTool::claude, "", std::nullopt, env);
  ASSERT_TRUE(client);
  const CliTurnRequest request{.session = SessionChoice::one_shot(), .prompt = "hi", .pictures = {},
                               .system = std::nullopt, .tools = {}, .sink = nullptr};
  const auto reply = (*client)->turn(request, {});
  // Put back before the next assertion, since a failed ASSERT leaves the test at once.
  if (saved_key) ::setenv("ANTHROPIC_API_KEY", saved_key->c_str(), 1);
  ASSERT_FALSE(reply);
  // The text is compared whole, so new wording in the pinned tool shows up here.
  EXPECT_EQ(reply.error().message,
            "claude error: Not logged in \u00b7 Please run /login. Sign in with `claude auth login`");
}


// Every file below `folder` whose name ends in `suffix`.
std::vector<std::filesystem::path> files_ending(const std::filesystem::path& folder, std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // Errors are not reported: a folder that does not exist gives an empty list, which a test reads
  // as "no such file left".
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path());
  }
  return out;
}

// The pinned `codex` behind a wrapper that points it at the Responses fake.
struct RealCodex {
  // The service and the home folder come first because the constructor needs the address and path
  // of both. They are also destroyed last, after the wrapper and the variables that use them.
  testing::FakeResponsesService service;
  testing::TempDir home;
  std::filesystem::path codex;
  std::unique_ptr<testing::FakeCliTool> wrapper;
  std::unique_ptr<ScopedEnv> scoped;
  std::unique_ptr<MapEnvironment> env;

  explicit RealCodex(std::filesystem::path tool) : codex(std::move(tool)) {
    // The client starts this script instead of the tool. The provider settings are fixed in it, so
    // the client's arguments arrive unchanged through "$@" and can be checked on their own.
    wrapper = std::make_unique<testing::FakeCliTool>(
        "codex", "exec '" + codex.string() +
                     "' -c model_provider=fake -c 'model_providers.fake.name=\"fake\"' -c "
                     "'model_providers.fake.base_url=\"" +
                     service.base_url() +
                     "\"' -c 'model_providers.fake.wire_api=\"responses\"' -c "
                     "'model_providers.fake.env_key=\"FAKE_KEY\"' \"$@\"");
    // The tool finds its key through the process environment: env_key above names FAKE_KEY, and
    // its value is set here.
    scoped = std::make_unique<ScopedEnv>(
        std::initializer_list<std::pair<std::string, std::string>>{{"CODEX_HOME", home.path().string()}, {"FAKE_KEY", "k"}});
    const char* path = std::getenv("PATH");
    // The client is given its own map and finds the wrapper through QIV_CODEX_BIN. CODEX_HOME must
    // match the one above, or closing a session would search another folder.
    env = std::make_unique<MapEnvironment>(std::initializer_list<std::pair<const std::string, std::string>>{
        {"QIV_CODEX_BIN", wrapper->program().string()},
        {"PATH", path ? path : "/usr/bin:/bin"},
        {"CODEX_HOME", home.path().string()}});
  }
};

// Three requests to one client: the strict schema is accepted, then refused, and the third goes
// out in a looser form. Their order matters, since the third depends on the refusal before it.
TEST(RealCodex, RepliesWithAStrictSchemaAndFallsBackWhenItIsRefused) {
  const auto codex = pinned_tool("codex");
  if (!codex) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  RealCodex real(*codex);
  // The process id makes the model name differ between runs, so nothing kept under the name of an
  // earlier run can change the outcome.
  auto client = CliClient::create(CliTool::codex, "refusing-" + std::to_string(::getpid()), std::nullopt, *real.env);
  ASSERT_TRUE(client);
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::user, "read it")};
  const std::vector<ToolDef> tools = {
      {"read", "Reads", Json{{"type", "object"}, {"properties", {{"p", {{"type", "integer"}}}}}}}};

  real.service.answer(R"({"action":"reply","text":"hi from codex","tool_calls":[]})");
  const auto reply = (*client)->ask("", messages, tools, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "hi from codex");
  EXPECT_EQ(reply->usage.prompt_tokens, 9u);
  // Looks at the request as the service got it, which shows the schema that the tool really passed
  // on.
  const auto format = parse_json(real.service.requests().back().body);
  ASSERT_TRUE(format);
  const Json& text_format = (*format)["text"]["format"];
  EXPECT_EQ(text_format["type"], "json_schema");
  EXPECT_EQ(text_format["strict"], true);
  // The names the model may call are limited to the tools offered, here just "read".
  EXPECT_EQ(text_format["schema"]["properties"]["tool_calls"]["items"]["properties"]["name"]["enum"],
            Json::array({"read"}));

  real.service.fail(400, "invalid_json_schema", "Invalid schema for response_format 'codex_output_schema'");
  // The refusal comes back as an error of this request; the client does not hide it by asking
  // again in the same call.
  const auto refused = (*client)->ask("", messages, tools, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("codex refused the request: the reply schema was refused ("))
      << refused.error().message;

  // In this form the arguments are JSON text inside a string, which the client has to parse a
  // second time: "{\"p\":2}" becomes an object with p = 2.
  real.service.answer(R"({"action":"call_tools","text":"","tool_calls":[{"name":"read","arguments":"{\"p\":2}"}]})");
  const auto legacy = (*client)->ask("", messages, tools, {});
  ASSERT_TRUE(legacy) << legacy.error().message;
  // The service's answer gives no call id, so the expected "codex_0_0" is made on the way back.
  EXPECT_EQ(legacy->tool_calls, (std::vector<ToolCall>{{"codex_0_0", "read", Json{{"p", 2}}}}));
  const auto sent = parse_json(real.service.requests().back().body);
  ASSERT_TRUE(sent);
  // A plain string here shows that the request was sent with the fallback schema.
  EXPECT_EQ((*sent)["text"]["format"]["schema"]["properties"]["tool_calls"]["items"]["properties"]["arguments"]["type"],
            "string");
}

// Opens a conversation, continues it with one new message and closes it. The checks are on the
// command line the client used and on the files in the tool's home.
TEST(RealCodex, AKeptConversationResumesItsThreadAndReleasesItsRollout) {
  const auto codex = pinned_tool("codex");
  if (!codex) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  RealCodex real(*codex);
  auto client = CliClient::create(CliTool::codex, "", std::nullopt, *real.env);
  ASSERT_TRUE(client);
  real.service.answer(R"({"action":"reply","text":"first","tool_calls":[]})");
  real.service.answer(R"({"action":"reply","text":"second","tool_calls":[]})");
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::user, "hello")};
  const auto opened = (*client)->open("", {}, messages, {});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->reply.text, "first");
  // Carries just the new message; the first one is not sent again, as the tool's own thread holds
  // it.
  LaneDelta delta;
  delta.messages = {ChatMessage::with_text(ChatRole::user, "and now")};
  const auto next = (*client)->resume(opened->vendor, LaneBase{"", {}}, delta, {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->text, "second");
  // The wrapper's -c options are not among these, so the positions are those of the client's own
  // command line.
  const auto args = real.wrapper->args();
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[1], "resume");
  EXPECT_EQ(args[2], opened->vendor);
  const std::string suffix = "-" + opened->vendor + ".jsonl";
  // The file must be there before closing, or the last check would hold without anything having
  // been removed.
  EXPECT_FALSE(files_ending(real.home.path() / "sessions", suffix).empty());
  (*client)->close_vendor_session(opened->vendor, {});
  EXPECT_TRUE(files_ending(real.home.path() / "sessions", suffix).empty());
}

}  // namespace
}  // namespace qiv::model::cli

namespace qiv::model::cli {
namespace {

// The children of a process, from /proc (its threads' lists).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // Linux lists children under the thread that started them, so one list could miss some. A
  // process that has ended has no such folder, and the result is then empty.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// Checks that no native program is left running once the object that holds its launcher is gone,
// although the launcher and not this test started it.
TEST(RealCodex, DroppingTheLauncherEndsTheProgramItStarted) {
  const auto codex = pinned_tool("codex");
  if (!codex) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  testing::TempDir home;
  os::Command command{.program = codex->string(), .args = {"app-server"}};
  command.env["CODEX_HOME"] = home.path().string();
  auto live = LiveProcess::spawn(command);
  ASSERT_TRUE(live) << live.error().message;
  // The npm launcher (node) starts the native program as its child; the
  // program waits for requests on its input.
  std::vector<pid_t> native;
  // Starting through node takes a while, so the child is polled for, with a limit that keeps a
  // broken start from hanging the test.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (native.empty() && std::chrono::steady_clock::now() < until) {
    native = children_of((*live)->pid());
    // Waiting for a line serves as the pause between two looks; a line that does arrive is
    // dropped.
    if (native.empty()) (void)(*live)->next_line(std::chrono::milliseconds(50), {});
  }
  ASSERT_FALSE(native.empty());
  // Taken while the program still runs. A pidfd stays tied to this one process, so a process id
  // that is used again later cannot mislead the check.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, native.front(), 0));
  ASSERT_GE(fd, 0);
  // Destroys the LiveProcess inside the result, which is the step under test.
  live->reset();
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process ends, so 1 means that it ended and 0 that ten
  // seconds passed without that.
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  ::close(fd);
}

}  // namespace
}  // namespace qiv::model::cli

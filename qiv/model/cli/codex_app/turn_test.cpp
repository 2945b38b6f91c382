// Kept Codex conversations through scripted app servers: the messages of a
// turn, the notifications that end it, the server's reuse and end, and the
// fallbacks to `codex exec`.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qiv/model/cli/client.hpp"
#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/model/usage_table.hpp"
#include "qiv/testing/json_text.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::model::cli {
namespace {

using namespace std::chrono_literals;
using scripted::lines_in;
using testing::json_text;

// A `codex` whose app-server runs number themselves (in1, in2, ...) and
// answer the handshake, the rate limits (12% used) and the configuration;
// `codex exec` answers "from exec".
std::string codex_script(std::string_view server_body, std::string_view config = R"({"config":{}})") {
  // The exec branch exits before the counter, so `servers` has one line per app-server run and its
  // line count gives `$server`. Ids 1 to 3 are used up here, which is why a body starts with id 4.
  // The config is pasted into a single-quoted shell string and must not contain a single quote.
  return std::string(R"(if [ "$1" != "app-server" ]; then
  cat > "$FAKE_DIR/exec-prompt"
  printf '%s\n' '{"type":"thread.started","thread_id":"t-exec"}'
  printf '%s\n' '{"type":"item.completed","item":{"type":"agent_message","text":"{\"action\":\"reply\",\"text\":\"from exec\",\"tool_calls\":[]}"}}'
  exit 0
fi
echo x >> "$FAKE_DIR/servers"
server=$(wc -l < "$FAKE_DIR/servers")
)") + std::string(scripted::kPrelude) +
         R"(got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300}}}}'
got; say '{"id":3,"result":)" +
         std::string(config) + "}'\n" + std::string(server_body);
}

// The answer of thread/start (id 4) and turn/start (id 5) on a first server.
constexpr std::string_view kStartThread = R"(got; say '{"id":4,"result":{"thread":{"id":"th-1"}}}'
got; say '{"id":5,"result":{"turn":{"id":"tu-1"}}}'
)";

// The text goes in as a JSON string, so a structured reply passed here is escaped once more on the
// wire, as the turn expects it.
std::string agent_message(std::string_view thread, std::string_view text) {
  return print_json(Json{{"method", "item/completed"},
                         {"params", {{"threadId", thread}, {"item", {{"type", "agentMessage"}, {"text", text}}}}}});
}

// A single quote cannot be escaped inside a single-quoted shell string, so each one closes the
// string, adds an escaped quote and opens it again: `it's` becomes `it'\''s`.
std::string say(std::string_view line) {
  std::string quoted;
  for (char c : line) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "say '" + quoted + "'\n";
}

const std::string kReplyHi = R"({"action":"reply","text":"Hi","tool_calls":[]})";
// Names th-1, so it ends a turn only if the script's thread/start gave that id.
const std::string kCompleted = R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"status":"completed"}}})";

// The scripts call programs such as wc, cat and sleep, so PATH has to be passed on next to the
// path of the fake tool.
MapEnvironment tool_env(const testing::FakeCliTool& tool) {
  const char* path = std::getenv("PATH");
  return MapEnvironment{{"QIV_CODEX_BIN", tool.program().string()}, {"PATH", path ? path : "/usr/bin:/bin"}};
}

// An empty spec leaves the model at "default". The limits are set before the first turn, since the
// server gets its times when it is started.
std::unique_ptr<CliClient> client_for(const Environment& env, std::string_view spec = "") {
  auto client = CliClient::create(CliTool::codex, spec, std::nullopt, env);
  EXPECT_TRUE(client) << client.error().message;
  if (!client) return nullptr;
  (*client)->set_app_server_times({.request = 5s, .turn = 5s, .shutdown = 5s});
  return std::move(*client);
}

// The instructions are set for resumed sessions as well, which lets a test show that they are not
// sent then.
CliTurnRequest request(SessionChoice session, const TextSink* sink = nullptr, std::vector<ToolDef> tools = {}) {
  return CliTurnRequest{.session = std::move(session), .prompt = "the transcript", .pictures = {},
                        .system = "the instructions", .tools = std::move(tools), .sink = sink};
}

// A line without a method is the client's answer to a server request. It shows as "(reply)", so an
// unexpected refusal would break the compared order.
std::vector<std::string> methods(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(json_text(line).value("method", std::string("(reply)")));
  return out;
}

// Whether the process has exited, without waiting.
bool exited(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already reaped
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process exits, even if nobody has reaped it yet, and a
  // timeout of 0 makes this a mere question.
  const bool gone = ::poll(&p, 1, 0) == 1;
  ::close(fd);
  return gone;
}

// Takes the server out and puts it back, so a test can ask repeatedly without changing what the
// next turn finds. The result is -1 when none is kept, which is how the tests see that a turn
// ended its server.
pid_t idle_server_pid(const CliClient& client) {
  auto server = client.shared()->take_app_server();
  if (!server) return -1;
  const pid_t pid = server->process().pid();
  client.shared()->put_app_server(std::move(server));
  return pid;
}

TEST(CodexAppServerTurn, TwoTurnsOnOneServerStreamingTheReplyText) {
  // The usage table outlives the client, so an entry from an earlier test could pass for this
  // one's result.
  usage_remove("codex");
  // The two deltas split the key "text" between "te" and "xt", and the second writes the letter i
  // as a unicode escape inside the inner JSON. The sink must still receive exactly "Hi", without
  // the braces and keys around it.
  const std::string delta1 = R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","delta":"{\"action\":\"reply\",\"te"}})";
  const std::string delta2 = R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","delta":"xt\":\"H\\u0069\",\"tool_calls\":[]}"}})";
  // Messages of th-2 are mixed in, among them a failed turn/completed placed before ours; if they
  // were not filtered, the first turn would end in an error. The second turn has only a reply to
  // id 6, so a repeated thread request would take that place and the turn would not match its
  // script.
  testing::FakeCliTool codex("codex", codex_script(
      std::string(kStartThread) + say(delta1) + say(delta2) + say(agent_message("th-2", "not ours")) +
      say(agent_message("th-1", kReplyHi)) +
      say(R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th-1","tokenUsage":{"last":{"inputTokens":7,"outputTokens":3,"cachedInputTokens":2}}}})") +
      say(R"({"method":"turn/completed","params":{"threadId":"th-2","turn":{"status":"failed"}}})") + say(kCompleted) +
      "got; say '{\"id\":6,\"result\":{}}'\n" + say(agent_message("th-1", R"({"action":"reply","text":"Again","tool_calls":[]})")) +
      say(kCompleted) + "cat >/dev/null\n", R"({"config":{"mcp_servers":{"docs":{}}}})"));
  const auto env = tool_env(codex);
  auto client = client_for(env);
  std::string seen;
  const TextSink sink = [&](std::string_view piece) { seen += piece; };
  auto first_request = request(SessionChoice::start("unused"), &sink);
  // Three bytes make exactly one base64 group: 1, 2, 3 becomes AQID, the text expected in the
  // image URL below.
  first_request.pictures = {MessagePicture{"image/png", std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3})}};
  const auto first = client->turn(first_request, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->text, "Hi");
  EXPECT_EQ(seen, "Hi");
  EXPECT_EQ(first->session_id, "th-1");
  // Taken from the one tokenUsage notification for th-1.
  EXPECT_EQ(first->usage, (Usage{.prompt_tokens = 7, .completion_tokens = 3, .measured = true, .cached_tokens = 2}));
  const auto limits = usage_get("codex");
  ASSERT_TRUE(limits);
  ASSERT_EQ(limits->windows.size(), 1u);
  // The 12 comes from the account/rateLimits/read answer that codex_script gives each new server,
  // so it is recorded without any notification during the turn.
  EXPECT_EQ(limits->windows[0].used_percent, 12);

  const pid_t pid = idle_server_pid(*client);
  const auto second = client->turn(request(SessionChoice::resume("th-1")), {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->text, "Again");
  // The script reports no usage for the second turn, and the 7 and 3 of the first must not carry
  // over.
  EXPECT_EQ(second->usage, Usage{});
  // The same pid before and after shows that the second turn ran on the kept process.
  EXPECT_EQ(idle_server_pid(*client), pid);

  const auto lines = lines_in(codex, "1");
  // One thread/start and two turn/start: the thread is known to this server, so the resumed turn
  // sends no thread/resume. The limits and the configuration are not asked for again either.
  ASSERT_EQ(methods(lines), (std::vector<std::string>{"initialize", "initialized", "account/rateLimits/read", "config/read",
                                                      "thread/start", "turn/start", "turn/start"}));
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":null})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"config/read","params":{"includeLayers":false}})");
  const Json thread = json_text(lines[4])["params"];
  const auto folder = cli_work_folder();
  ASSERT_TRUE(folder);
  // Built with the helper the turn itself uses, then completed with the three keys added on the
  // way. Comparing whole objects also catches a key that should not be sent.
  Json expected_thread = codex_thread_params(*folder, std::nullopt);  // "default" is no model
  // The helper takes the whole config/read result, with the outer "config" key, as the script
  // returns it.
  expected_thread["config"] = *codex_isolation_overrides(json_text(R"({"config":{"mcp_servers":{"docs":{}}}})"));
  expected_thread["baseInstructions"] = "the instructions";
  expected_thread["ephemeral"] = false;
  EXPECT_EQ(thread, expected_thread);
  const Json turn = json_text(lines[5])["params"];
  EXPECT_EQ(print_json(turn["input"]),
            R"([{"type":"text","text":"the transcript"},{"type":"image","url":"data:image/png;base64,AQID"}])");
  EXPECT_EQ(turn["threadId"], "th-1");
  EXPECT_EQ(turn["outputSchema"], cli_reply_schema(*client, {}).schema);
  // The key is left out when no effort is chosen; it is not sent as null.
  EXPECT_FALSE(turn.contains("effort"));
  // Ids go on counting within one connection, so the second turn/start follows 5.
  EXPECT_EQ(json_text(lines[6])["id"], 6);
}

TEST(CodexAppServerTurn, TheModelAndEffortTravelWhenSet) {
  // The table must know the model before the client is created, as "gpt-x@high" is split there
  // into a model and an effort.
  codex_model_table_replace({{"gpt-x", {"high"}}});
  testing::FakeCliTool codex("codex", codex_script(std::string(kStartThread) + say(agent_message("th-1", kReplyHi)) +
                                                   say(kCompleted) + "cat >/dev/null\n"));
  const auto env = tool_env(codex);
  auto client = client_for(env, "gpt-x@high");
  // Cleared for the sake of other tests. The turn below still sends both values, so the client
  // does not go back to the table for them.
  codex_model_tables_clear();
  ASSERT_TRUE(client);
  const auto reply = client->turn(request(SessionChoice::start("unused")), {});
  ASSERT_TRUE(reply) << reply.error().message;
  const auto lines = lines_in(codex, "1");
  ASSERT_EQ(lines.size(), 6u);
  // The model belongs to the thread and the effort to the single turn, so they travel in different
  // requests.
  EXPECT_EQ(json_text(lines[4])["params"]["model"], "gpt-x");
  EXPECT_EQ(json_text(lines[5])["params"]["effort"], "high");
}

// How the notifications of a turn end it.
TEST(CodexAppServerTurn, NotificationsEndTheTurn) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // after the answer of turn/start
    // The value is the text of the reply, the error the whole message the caller sees.
    std::expected<std::string, std::string> expected;
    // False when the case's own lines answer turn/start, so that id 5 is not answered twice.
    bool ack = true;
  };
  const std::string hi = agent_message("th-1", kReplyHi);
  // Several lines leave out the thread id on purpose: they pass the thread filter and are judged
  // by their content alone. The reasoning item, for example, gets through and is then skipped for
  // its type, so the earlier "Hi" stays the reply.
  const Case cases[] = {
      {"an error that is retried changes nothing",
       {R"({"method":"error","params":{"threadId":"th-1","error":{"message":"wait"},"willRetry":true}})", hi, kCompleted},
       "Hi"},
      {"an error that is not retried ends it",
       {R"({"method":"error","params":{"threadId":"th-1","error":{"message":"boom"},"willRetry":false}})"},
       std::unexpected("codex error: boom")},
      {"an error without its object", {R"({"method":"error","params":{}})"}, std::unexpected("codex error: null")},
      {"the later agent message wins",
       {agent_message("th-1", R"({"action":"reply","text":"first","tool_calls":[]})"), hi, kCompleted},
       "Hi"},
      {"other items are not the reply",
       {hi, R"({"method":"item/completed","params":{"item":{"type":"reasoning","text":"x"}}})", kCompleted},
       "Hi"},
      {"a message that is not text leaves none",
       {hi, R"({"method":"item/completed","params":{"threadId":"th-1","item":{"type":"agentMessage","text":5}}})",
        kCompleted},
       std::unexpected("codex error: the turn ended with no reply")},
      {"another thread's end is not ours",
       {R"({"method":"turn/completed","params":{"threadId":"th-2","turn":{"status":"failed"}}})", hi, kCompleted},
       "Hi"},
      {"a failed turn", {R"({"method":"turn/completed","params":{"turn":{"status":"failed"}}})"},
       std::unexpected("codex error: the turn did not complete")},
      {"an interrupted turn with its reason",
       {R"({"method":"turn/completed","params":{"turn":{"status":"interrupted","error":{"message":"stopped by the service"}}}})"},
       std::unexpected("codex error: stopped by the service")},
      {"the turn's request refused", {R"({"id":5,"error":{"code":-32600,"message":"bad input"}})"},
       std::unexpected("codex error: bad input"), false},
      {"a reply that is not JSON", {agent_message("th-1", "  hello there "), kCompleted},
       std::unexpected("codex sent a malformed reply: reply was not structured: hello there")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second `got` takes turn/start without answering, since the answer depends on the case.
    std::string body = "got; say '{\"id\":4,\"result\":{\"thread\":{\"id\":\"th-1\"}}}'\ngot\n";
    if (c.ack) body += say(R"({"id":5,"result":{}})");
    for (const auto& line : c.lines) body += say(line);
    // The closing `cat` keeps the process running after its last line; a script that ended here
    // could not be found idle afterwards.
    testing::FakeCliTool codex("codex", codex_script(body + "cat >/dev/null\n"));
    const auto env = tool_env(codex);
    auto client = client_for(env);
    const auto reply = client->turn(request(SessionChoice::start("unused")), {});
    if (c.expected) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(reply->text, *c.expected);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.expected.error());
      // This holds for the malformed reply too, as the server is put back before the text is
      // parsed.
      EXPECT_GT(idle_server_pid(*client), 0);  // the server's own errors keep it
    }
  }
}

TEST(CodexAppServerTurn, AServerThatStopsMidTurnIsReplacedAndTheThreadResumed) {
  // `$server` selects the part to play: run 1 accepts the turn and dies, run 2 resumes and
  // answers. Both use ids 4 and 5, because each process has its own connection and counts from 1.
  testing::FakeCliTool codex("codex", codex_script(R"(if [ "$server" = 1 ]; then
got; say '{"id":4,"result":{"thread":{"id":"th-1"}}}'
got; say '{"id":5,"result":{}}'
echo 'fatal: the model went away' >&2
exit 1
fi
got; say '{"id":4,"result":{}}'
got; say '{"id":5,"result":{}}'
)" + say(agent_message("th-1", kReplyHi)) + say(kCompleted) + "cat >/dev/null\n"));
  const auto env = tool_env(codex);
  auto client = client_for(env);
  const auto first = client->turn(request(SessionChoice::start("unused")), {});
  ASSERT_FALSE(first);
  // The part in brackets is the last stderr line, which the turn waits for before it builds the
  // message.
  EXPECT_EQ(first.error().message, "codex error: codex app-server: it stopped (fatal: the model went away)");
  // The lost connection ends the first server's use at once; it is not put back for the next turn
  // to discover.
  EXPECT_EQ(idle_server_pid(*client), -1);

  const auto second = client->turn(request(SessionChoice::resume("th-1")), {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->text, "Hi");
  // The second run's own lines, as the runs number their input separately.
  const auto lines = lines_in(codex, "2");
  // The new process has not loaded th-1, so this time the thread is resumed before the turn. The
  // limits and configuration are read anew as well.
  ASSERT_EQ(methods(lines), (std::vector<std::string>{"initialize", "initialized", "account/rateLimits/read", "config/read",
                                                      "thread/resume", "turn/start"}));
  const Json resume = json_text(lines[4])["params"];
  EXPECT_EQ(resume["threadId"], "th-1");
  // The instructions were given when the thread was started; the resume leaves them out although
  // the request carries them.
  EXPECT_FALSE(resume.contains("baseInstructions"));
  // The isolation settings are sent on a resume as well, or the thread would run in the new
  // process without them.
  EXPECT_EQ(resume["config"]["web_search"], "disabled");
}

TEST(CodexAppServerTurn, FallsBackToExecWhenTheServerCannotBeUsed) {
  struct Case {
    std::string name;
    std::string script;
    std::string warning;
  };
  // The two cases leave at different points. In the first the process exits before the handshake
  // is answered; in the second the handshake works, but a server name with a dot makes host_config
  // fail. Both scripts also answer `codex exec`, as the same program is run for the fallback.
  const Case cases[] = {
      {"no app server", R"(if [ "$1" = "app-server" ]; then echo x >> "$FAKE_DIR/servers"; echo 'unknown command' >&2; exit 2; fi
cat > "$FAKE_DIR/exec-prompt"
printf '%s\n' '{"type":"thread.started","thread_id":"t-exec"}'
printf '%s\n' '{"type":"item.completed","item":{"type":"agent_message","text":"{\"action\":\"reply\",\"text\":\"from exec\",\"tool_calls\":[]}"}}')",
       "codex app-server unavailable; using codex exec"},
      {"an MCP server it cannot switch off", codex_script("cat >/dev/null\n", R"({"config":{"mcp_servers":{"docs.v2":{}}}})"),
       "codex host-tool isolation unavailable; using isolated codex exec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeCliTool codex("codex", c.script);
    const auto env = tool_env(codex);
    auto client = client_for(env);
    // Has to exist before the turn, which writes the warning.
    testing::LogCapture log;
    const auto first = client->turn(request(SessionChoice::start("unused")), {});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->text, "from exec");
    // The switch is on the client, so it outlasts the turn that set it.
    EXPECT_TRUE(client->app_server_disabled());
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    // Resumes the id that exec gave, showing that a conversation begun in the fallback goes on
    // there.
    const auto next = client->turn(request(SessionChoice::resume("t-exec")), {});
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(codex.args()[0], "exec");
    // Two turns ran but only one app-server start was counted, so the second went to exec
    // directly.
    EXPECT_EQ(codex.file("servers"), "x\n");  // "initialize" is never sent again
    EXPECT_EQ(idle_server_pid(*client), -1);
  }
}

TEST(CodexAppServerTurn, ARefusedTypedSchemaIsRememberedForTheModel) {
  // A refusal is remembered by model name, so the test needs a name of its own: with a shared one
  // the typed schema could already be off, or be off for other tests afterwards.
  const std::string model = "refusing-app-" + std::to_string(::getpid());
  testing::FakeCliTool codex("codex", codex_script(std::string(kStartThread) +
      say(R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"status":"failed","error":{"message":"invalid_json_schema: Invalid schema for response_format 'codex_output_schema'"}}}})") +
      "cat >/dev/null\n"));
  const auto env = tool_env(codex);
  auto client = client_for(env, model);
  const std::vector<ToolDef> tools = {{"read", "Reads", Json{{"type", "object"}}}};
  // The starting condition: without a typed schema the refusal below would have nothing to change.
  ASSERT_TRUE(cli_reply_schema(*client, tools).typed);
  const auto refused = client->turn(request(SessionChoice::start("unused"), nullptr, tools), {});
  ASSERT_FALSE(refused);
  // The service's own text follows in the brackets, so only the beginning is compared.
  EXPECT_TRUE(refused.error().message.starts_with("codex refused the request: the reply schema was refused ("))
      << refused.error().message;
  // Asking again for the same client and tools now gives the untyped form, which the next turn
  // would send.
  EXPECT_FALSE(cli_reply_schema(*client, tools).typed);
}

// A server that stops reading: a large picture's turn ends at the deadline
// instead of hanging, and the server is ended.
TEST(CodexAppServerTurn, ALargePictureToAServerThatStopsReadingEndsAtTheDeadline) {
  // The shell writes its pid and then `exec` puts sleep in its place under the same pid, so the
  // file names the process the client started. Nothing reads stdin after thread/start.
  testing::FakeCliTool codex("codex", codex_script(R"(got; say '{"id":4,"result":{"thread":{"id":"th-1"}}}'
echo $$ > "$FAKE_DIR/pid"
exec sleep 600
)"));
  const auto env = tool_env(codex);
  auto client = client_for(env);
  // Only the turn is short. With a short request limit the handshake could run out first, and the
  // write would not be tested.
  client->set_app_server_times({.request = 5s, .turn = 300ms, .shutdown = 5s});
  auto big = request(SessionChoice::start("unused"));
  // One MiB grows to about 1.4 million characters in base64, far more than a pipe holds, so the
  // write of turn/start blocks partway. That is why sending needs the turn's deadline as well as
  // following.
  big.pictures = {MessagePicture{"image/png", std::make_shared<std::vector<std::uint8_t>>(1 << 20, 7)}};
  const auto reply = client->turn(big, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "codex error: no reply within 600s");
  // A timeout does not keep the server: half a request is still in its pipe, and a next message
  // would be appended to it.
  EXPECT_EQ(idle_server_pid(*client), -1);
  // Checked without waiting, so the process must have exited by the time the turn returns.
  EXPECT_TRUE(exited(std::stoi(codex.file("pid"))));
}

TEST(CodexAppServerTurn, CancellingEndsTheServer) {
  // The delta is unfinished JSON, `{"text":"a`, yet its letter is passed on at once. That calls
  // the sink in the middle of a turn, and the script then stays silent so that only the stop can
  // end it.
  testing::FakeCliTool codex("codex", codex_script(
      std::string(kStartThread) +
      say(R"({"method":"item/agentMessage/delta","params":{"delta":"{\"text\":\"a"}})") + "cat >/dev/null\n"));
  const auto env = tool_env(codex);
  auto client = client_for(env);
  std::stop_source stop;
  // Stops from inside the callback, so the request is certain to fall between two messages of a
  // running turn.
  const TextSink sink = [&](std::string_view) { stop.request_stop(); };
  const auto reply = client->turn(request(SessionChoice::start("unused"), &sink), stop.get_token());
  ASSERT_FALSE(reply);
  // The cancel has its own error, without the "codex error" text of a server failure.
  EXPECT_EQ(reply.error(), cancelled_error());
  // The server may still be working on the cancelled turn, so it is not kept for another.
  EXPECT_EQ(idle_server_pid(*client), -1);
}

TEST(CodexAppServerTurn, ReleaseAndShutdownEndTheIdleServer) {
  testing::FakeCliTool codex("codex", codex_script(std::string(kStartThread) + say(agent_message("th-1", kReplyHi)) +
                                                   say(kCompleted) + "cat >/dev/null\n"));
  const auto env = tool_env(codex);
  auto client = client_for(env);
  ASSERT_TRUE(client->turn(request(SessionChoice::start("unused")), {}));
  // Read while the server is still idle; after the close the pid can no longer be asked for.
  const pid_t pid = idle_server_pid(*client);
  ASSERT_GT(pid, 0);
  client->close_vendor_session("other-thread", {});
  EXPECT_EQ(idle_server_pid(*client), pid);  // it does not hold that thread
  // This server started th-1, so closing that conversation ends it.
  client->close_vendor_session("th-1", {});
  EXPECT_EQ(idle_server_pid(*client), -1);
  // An empty slot alone would not prove that the process is gone, so the pid is checked too.
  EXPECT_TRUE(exited(pid));
}

TEST(CodexAppServerTurn, SharedStateShutdownEndsTheIdleServerAndEveryChild) {
  testing::FakeCliTool codex("codex", codex_script(std::string(kStartThread) + say(agent_message("th-1", kReplyHi)) +
                                                   say(kCompleted) + "cat >/dev/null\n"));
  const auto env = tool_env(codex);
  auto client = client_for(env);
  ASSERT_TRUE(client->turn(request(SessionChoice::start("unused")), {}));
  const pid_t server = idle_server_pid(*client);
  // `exec` makes the pid that of cat itself, which runs until its input closes or it is ended, so
  // it does not exit by itself before the shutdown.
  auto child = LiveProcess::spawn(os::Command{.program = "sh", .args = {"-c", "exec cat"}});
  ASSERT_TRUE(child);
  // Taken now because the process is moved into the shared state on the next line.
  const pid_t kept = (*child)->pid();
  client->shared()->put("s", LiveSession{.process = std::move(*child), .system_file = std::nullopt});
  // One call has to end both kinds of process: the idle app server and the kept live sessions.
  client->shared()->shutdown();
  EXPECT_TRUE(exited(server));
  EXPECT_TRUE(exited(kept));
  // After the shutdown no ended server is left for a later turn to take.
  EXPECT_EQ(idle_server_pid(*client), -1);
}

}  // namespace
}  // namespace qiv::model::cli

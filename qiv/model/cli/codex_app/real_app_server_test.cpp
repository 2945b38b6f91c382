// The pinned `codex app-server`: offline for what it answers by itself, and
// through the provider wrapper on the loopback Responses fake for turns.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qiv/model/catalog/codex_models.hpp"
#include "qiv/model/cli/client.hpp"
#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/testing/json_text.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::model::cli {
namespace {

using testing::json_text;

// Works with an empty CODEX_HOME and no account, so the answers come from the server itself. A raw
// exchange comes first, then the typed calls, with one process serving them in turn.
TEST(RealCodexAppServer, AnswersOfflineWhatItKnowsItself) {
  const auto codex = pinned_tool("codex");
  if (!codex) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  testing::TempDir home;
  ScopedEnv scoped{{"CODEX_HOME", home.path().string()}};
  auto server = CodexAppServer::start(*codex, std::nullopt, {});
  ASSERT_TRUE(server) << server.error().text;

  // One deadline is fixed before the loop, so a stream of unrelated messages can't stretch the
  // wait past 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto id = (*server)->send_request("config/read", Json{{"includeLayers", false}}, {});
  ASSERT_TRUE(id);
  // Request ids count up from 1 and the handshake inside start took the first, so the first
  // request made here gets 2.
  EXPECT_EQ(*id, 2u);
  Json config;
  while (true) {
    const auto message = (*server)->next_message(deadline, {});
    ASSERT_TRUE(message) << message.error().text;
    // Notifications carry no id and fall back to a null Json, which never equals 2; they are
    // passed over until the reply to config/read arrives.
    if ((*message).value("id", Json()) == Json(2)) {
      config = (*message)["result"];
      break;
    }
  }
  // The home has no configuration of its own, so what comes back is the fixed set of switches. The
  // comparison is on printed text: a changed key order fails it just as a changed value does.
  const auto overrides = codex_isolation_overrides(config);
  ASSERT_TRUE(overrides) << overrides.error();
  EXPECT_EQ(print_json(*overrides),
            R"({"web_search":"disabled","features.shell_tool":false,"features.apps":false,"features.multi_agent":false,)"
            R"("features.collaboration_modes":false,"features.sleep_tool":false,"features.unified_exec":false,"features.tool_suggest":false})");

  const auto models = (*server)->list_models({});
  ASSERT_TRUE(models) << models.error().text;
  ASSERT_FALSE(models->empty());
  // The set drops repeated ids, so equal sizes mean each id is unique. The effort table is keyed
  // by model id, and two entries with one id could not both keep a place in it.
  std::set<std::string> ids;
  for (const auto& entry : *models) ids.insert(entry.id);
  EXPECT_EQ(ids.size(), models->size());

  const auto folder = cli_work_folder();
  ASSERT_TRUE(folder);
  const auto started = (*server)->request("thread/start", codex_thread_params(*folder, std::nullopt), {});
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_TRUE((*started)["thread"]["id"].is_string());
  // The same parameters that start a thread name no thread to resume, so the server must refuse
  // them. The error has to carry the method as its prefix and the server's own words, here the
  // missing threadId.
  const auto resumed = (*server)->request("thread/resume", codex_thread_params(*folder, std::nullopt), {});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().kind, AppServerError::Kind::failed);
  EXPECT_TRUE(resumed.error().text.starts_with("thread/resume: ")) << resumed.error().text;
  EXPECT_NE(resumed.error().text.find("threadId"), std::string::npos) << resumed.error().text;
  CodexAppServer::shutdown(std::move(*server));
}

// The effort check lists the models through the app server.
TEST(RealCodexAppServer, TheEffortCheckUsesItsModelList) {
  const auto codex = pinned_tool("codex");
  if (!codex) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  testing::TempDir home;
  ScopedEnv scoped{{"CODEX_HOME", home.path().string()}};
  const char* path = std::getenv("PATH");
  const MapEnvironment env{{"QIV_CODEX_BIN", codex->string()}, {"PATH", path ? path : "/usr/bin:/bin"}};
  // The tables are shared by the whole process; clearing them first keeps a listing left by
  // another test from standing in for the real one.
  codex_model_tables_clear();
  ProviderFactory factory(env);
  register_cli_back_ends(factory, env);
  ASSERT_TRUE(codex_models_blocking(env));
  const auto table = codex_model_table();
  ASSERT_TRUE(table);
  // A model without efforts is no use here, since front() is called on its list further down.
  const auto model = std::find_if(table->begin(), table->end(), [](const auto& entry) { return !entry.second.empty(); });
  ASSERT_NE(model, table->end());
  const auto efforts = cli_efforts(CliTool::codex);
  // Looks for an effort the tool knows but this model doesn't list. If the tool knew low and high
  // and the model listed just high, this would find low.
  const auto missing = std::find_if(efforts.begin(), efforts.end(), [&](std::string_view effort) {
    return std::find(model->second.begin(), model->second.end(), effort) == model->second.end();
  });
  // Guards the dereference below: a model that takes every known effort would leave nothing to
  // refuse.
  ASSERT_NE(missing, efforts.end());

  codex_model_tables_clear();  // the check lists them again
  const auto passed = cli_model_spec_parse(CliTool::codex, model->first + "@" + model->second.front(), std::nullopt);
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ(passed->effort, model->second.front());
  const auto refused = cli_model_spec_parse(CliTool::codex, model->first + "@" + std::string(*missing), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(model->first), std::string::npos) << refused.error().message;
  // Drops the listing and the tables again, so later tests in this process don't go on using the
  // real tool.
  set_codex_model_listing({});
  codex_model_tables_clear();
}

// Names the entries of the request's tools array. An entry without a name is shown by its type,
// and one with neither as "?"; a body without tools gives an empty list.
std::vector<std::string> offered_tools(const testing::RecordedRequest& request) {
  std::vector<std::string> names;
  const Json body = json_text(request.body);
  for (const auto& tool : body.value("tools", Json::array())) {
    names.push_back(tool.value("name", tool.value("type", std::string("?"))));
  }
  return names;
}

// Three turns of one conversation: the first two share a server process, the third has to pick the
// thread up on a new one. The fake's answers are queued beforehand, one for each turn.
TEST(RealCodexAppServer, KeptConversationOnTheResponsesFake) {
  const auto codex = pinned_tool("codex");
  if (!codex) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  RealCodex real(*codex);
  auto client = CliClient::create(CliTool::codex, "", std::nullopt, *real.env);
  ASSERT_TRUE(client);
  real.service.answer(R"({"action":"reply","text":"first \"one\"","tool_calls":[]})", 11, 4);
  real.service.answer(R"({"action":"reply","text":"second","tool_calls":[]})");
  real.service.answer(R"({"action":"reply","text":"third","tool_calls":[]})");
  // A tool is passed in on purpose: the check on offered_tools below then shows that it doesn't
  // reach the provider as a native tool either.
  const std::vector<ToolDef> tools = {{"read", "Reads", Json{{"type", "object"}}}};
  std::string seen;
  const TextSink sink = [&](std::string_view piece) { seen += piece; };
  const std::vector<ChatMessage> messages = {ChatMessage::with_text(ChatRole::user, "hello")};
  const auto opened = (*client)->open_streamed("be brief", tools, messages, sink, {});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->reply.text, "first \"one\"");
  // The sink gets the decoded reply text, with its quotes unescaped, not the JSON around it.
  // Pieces are joined first, so it doesn't matter how the stream was split.
  EXPECT_EQ(seen, "first \"one\"");
  EXPECT_EQ(opened->reply.usage.prompt_tokens, 11u);
  EXPECT_EQ(opened->reply.usage.completion_tokens, 4u);
  EXPECT_TRUE(opened->reply.usage.measured);
  // The model is offered none of Codex's own tools beyond these.
  EXPECT_EQ(offered_tools(real.service.requests().back()), (std::vector<std::string>{}));

  // Taking the idle server moves it out of the shared state. It must be put back before the next
  // turn, or that turn could not run on the same process.
  auto idle = (*client)->shared()->take_app_server();
  ASSERT_TRUE(idle);
  const pid_t pid = idle->process().pid();
  EXPECT_TRUE(idle->loaded_threads().contains(opened->vendor));
  (*client)->shared()->put_app_server(std::move(idle));

  LaneDelta delta;
  delta.messages = {ChatMessage::with_text(ChatRole::user, "and now")};
  const auto next = (*client)->resume(opened->vendor, LaneBase{"be brief", tools}, delta, {});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->text, "second");
  idle = (*client)->shared()->take_app_server();
  ASSERT_TRUE(idle);
  // An unchanged pid shows that the second turn reused the running server instead of starting
  // another.
  EXPECT_EQ(idle->process().pid(), pid);
  CodexAppServer::shutdown(std::move(idle));  // the next turn resumes the thread on a new server

  delta.messages = {ChatMessage::with_text(ChatRole::user, "once more")};
  const auto third = (*client)->resume(opened->vendor, LaneBase{"be brief", tools}, delta, {});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->text, "third");
  // The delta held just "once more", so the two earlier messages in this request can only come
  // from the thread the new server loaded again.
  const std::string body = real.service.requests().back().body;
  EXPECT_NE(body.find("hello"), std::string::npos);
  EXPECT_NE(body.find("and now"), std::string::npos);
  EXPECT_NE(body.find("once more"), std::string::npos);

  // A kept thread is stored under sessions in a file whose name ends in its id; thread th-1 would
  // end in "-th-1.jsonl". The file must be there before closing for its absence afterwards to mean
  // anything.
  const std::string suffix = "-" + opened->vendor + ".jsonl";
  EXPECT_FALSE(files_ending(real.home.path() / "sessions", suffix).empty());
  (*client)->close_vendor_session(opened->vendor, {});
  EXPECT_EQ((*client)->shared()->take_app_server(), nullptr);
  EXPECT_TRUE(files_ending(real.home.path() / "sessions", suffix).empty());
}

// What we send a scripted server, checked against the schema bundle the
// pinned `codex app-server generate-json-schema` writes.
TEST(RealCodexAppServer, OurLinesFollowItsGeneratedSchema) {
  const auto codex = pinned_tool("codex");
  const auto folder = cli_tools_folder();
  if (!codex || !folder) GTEST_SKIP() << "the codex tool of qiv/testing/cli_tools is not installed";
  // The validator script needs this Python module, so its absence skips the test instead of
  // failing it.
  if (testing::run_program("/usr/bin/python3", {"-c", "import jsonschema"}).exit_code != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed";
  }
  testing::TempDir schema;
  const auto generated = testing::run_program(*codex, {"app-server", "generate-json-schema", "--out", schema.path().string()},
                                              {.env = {{"CODEX_HOME", schema.path().string()}}, .stdin_text = {},
                                               .cwd = std::nullopt, .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;

  // A started thread with a picture, a model and an effort, a server request
  // refused meanwhile; a resumed one on a second server; a model listing.
  codex_model_table_replace({{"gpt-x", {"high"}}});
  // Each start adds a line to the servers file, and the count tells the runs apart: the first
  // answers request 4 with the new thread th-1, the second with an empty result. The approval
  // request s-1 waits for the client's answer before the turn's output goes on.
  testing::FakeCliTool scripted_codex("codex", R"(echo x >> "$FAKE_DIR/servers"
server=$(wc -l < "$FAKE_DIR/servers")
)" + std::string(scripted::kPrelude) + R"(got; say '{"id":1,"result":{}}'
got
got; say '{"id":2,"result":{}}'
got; say '{"id":3,"result":{"config":{"mcp_servers":{"docs":{}}}}}'
if [ "$server" = 1 ]; then got; say '{"id":4,"result":{"thread":{"id":"th-1"}}}'; else got; say '{"id":4,"result":{}}'; fi
got; say '{"id":5,"result":{}}'
say '{"jsonrpc":"2.0","id":"s-1","method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"c-1","startedAtMs":1}}'
got
say '{"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"m-1","delta":"{\"action\":\"reply\",\"text\":\"H"}}'
say '{"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"agentMessage","id":"m-1","text":"{\"action\":\"reply\",\"text\":\"Hi\",\"tool_calls\":[]}"}}}'
say '{"method":"thread/tokenUsage/updated","params":{"threadId":"th-1","turnId":"tu-1","tokenUsage":{"last":{"totalTokens":10,"inputTokens":7,"cachedInputTokens":2,"outputTokens":3,"reasoningOutputTokens":0},"total":{"totalTokens":10,"inputTokens":7,"cachedInputTokens":2,"outputTokens":3,"reasoningOutputTokens":0}}}}'
say '{"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","items":[],"status":"completed","error":null}}}'
got; say '{"id":6,"result":{"data":[]}}'
cat >/dev/null
)");
  const char* path = std::getenv("PATH");
  const MapEnvironment env{{"QIV_CODEX_BIN", scripted_codex.program().string()}, {"PATH", path ? path : "/usr/bin:/bin"}};
  auto client = CliClient::create(CliTool::codex, "gpt-x@high", std::nullopt, env);
  // Creating the client needed the table for the effort in gpt-x@high. It is cleared ahead of the
  // assertion because a failed ASSERT leaves the test at once.
  codex_model_tables_clear();
  ASSERT_TRUE(client) << client.error().message;
  CliTurnRequest request{.session = SessionChoice::start("unused"), .prompt = "p",
                         .pictures = {MessagePicture{"image/png", std::make_shared<std::vector<std::uint8_t>>(3, 1)}},
                         .system = "s", .tools = {{"read", "Reads", Json{{"type", "object"}}}}, .sink = nullptr};
  const auto first = (*client)->turn(request, {});
  ASSERT_TRUE(first) << first.error().message;
  // The listing runs on the first turn's server as its sixth request. That server is then ended
  // and not put back, which forces the resumed turn onto a second one.
  auto server = (*client)->shared()->take_app_server();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->list_models({}));
  CodexAppServer::shutdown(std::move(server));
  request.session = SessionChoice::resume("th-1");
  const auto resumed = (*client)->turn(request, {});
  ASSERT_TRUE(resumed) << resumed.error().message;

  // Taken from inputTokens as it stands; the 2 cached tokens are neither added nor subtracted.
  EXPECT_EQ(first->usage.prompt_tokens, 7u);
  testing::TempDir work;
  // The client sends 8 lines to the first server, counting the handshake, the refusal and the
  // model listing, and 7 to the second, which gets no listing: 15. The script writes 11 and 10:
  // 21.
  for (const auto& [side, file, count] : {std::tuple{"client", "in", 15}, std::tuple{"server", "out", 21}}) {
    SCOPED_TRACE(side);
    std::string lines;
    for (const char* run : {"1", "2"}) {
      for (const auto& line : scripted::lines_in(scripted_codex, run, file)) lines += line + "\n";
    }
    const auto path = work.write(std::string(side) + ".jsonl", lines);
    const auto checked = testing::run_program(
        "/usr/bin/python3",
        {(*folder / "validate_app_server_lines.py").string(), schema.path().string(), side, path.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    // The count matters beside the exit code: without it, a short or empty recording could pass as
    // valid.
    EXPECT_NE(checked.out.find(std::to_string(count) + " lines checked"), std::string::npos) << checked.out;
  }
}

}  // namespace
}  // namespace qiv::model::cli

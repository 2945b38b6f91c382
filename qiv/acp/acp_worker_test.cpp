/*
 * Plays scripted conversations against the worker and checks both ends: the result, checkpoints
 * and events the caller gets, and the lines, environment and arguments the agent got. Small
 * builders give arrays of steps, steps() joins them into one scenario, and the fixture's run()
 * starts a worker on it, awaits the result and gathers what came of it in a Ran. The runs of one
 * test share the fixture's request, so a model, checkpoint or cancel scope set for one run still
 * holds for the next until the test changes it. The last tests work without the fixture: one drops
 * a run unawaited, the other ends a real process by its checkpoint.
 */
#include "qiv/acp/acp_worker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "qiv/acp/acp_test_support.hpp"
#include "qiv/acp/session.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/testing/group_members.hpp"

namespace qiv::acp {
namespace {

using testing::ScriptedAgent;

// The table is static because callers get a reference to a row and keep using it after the return.
// An unknown id is a mistake in the test itself, so it aborts the test program instead of failing
// one case.
const AgentProgram& row(std::string_view id) {
  static const auto table = AgentProgramTable::build(std::nullopt);
  for (const auto& r : table->rows()) {
    if (r.id == id) return r;
  }
  std::abort();
}

using testing::step;

// Steps joined into one list; a list among them is spliced in.
Json steps(std::initializer_list<Json> parts) {
  Json out = Json::array();
  for (const auto& part : parts) {
    // Splicing goes one level deep: initialize() is an array and adds its two steps, while a
    // single step() is an object and is added as it is. So steps({initialize(), step(x)}) gives
    // three entries.
    if (part.is_array()) {
      for (const auto& s : part) out.push_back(s);
    } else {
      out.push_back(part);
    }
  }
  return out;
}

// The default fits the Codex row, whose checked versions start with 0.16.; runs with another row
// have to pass a version of their own, such as 0.23.4 for Claude Code. Empty capabilities mean
// that the agent does not offer to load a session.
Json initialize(std::string_view version = "0.16.1", Json capabilities = Json::object()) {
  return Json::array({Json{{"expect", "initialize"}},
                      Json{{"reply",
                            {{"protocolVersion", 1},
                             {"agentInfo", {{"name", "scripted"}, {"version", version}}},
                             {"agentCapabilities", std::move(capabilities)}}}}});
}
// The default id is the one chunk() writes into its updates, so a scenario that uses both stays
// consistent.
Json new_session(std::string_view id = "s1") {
  return Json::array({Json{{"expect", "session/new"}}, Json{{"reply", {{"sessionId", id}}}}});
}
// The steps in `before` go between the arrival of the prompt and its reply, so what they send
// reaches the client while the prompt request is still open. An empty object as the answer gives a
// reply without a stop reason.
Json prompt(Json answer = Json{{"stopReason", "end_turn"}}, Json before = Json::array()) {
  Json out = Json::array({Json{{"expect", "session/prompt"}}});
  for (const auto& s : before) out.push_back(s);
  out.push_back(Json{{"reply", std::move(answer)}});
  return out;
}
// A notification: it has no id, so the client owes no answer to it.
Json chunk(std::string_view text) {
  return Json{{"send",
               {{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", "s1"}, {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}}}};
}

struct Ran {
  WorkerResult result;
  std::vector<Json> checkpoints;
  std::vector<runtime::HarnessEvent> events;
  std::vector<Json> sent;  // requests and notifications the client sent, by method
  std::vector<Json> all;   // every line the agent got
  // The pointer leads into `sent`, so it is good until this Ran is assigned again. Null tells that
  // the method was not sent, which some tests check for.
  const Json* first(std::string_view method) const {
    for (const auto& m : sent) {
      if (m.value("method", "") == method) return &m;
    }
    return nullptr;
  }
};

// Holding the cancel scope here, and not leaving it to start(), lets a test cancel through
// request.cancel while the run is going on.
struct WorkerRun : ::testing::Test {
  WorkerRequest request{.prompt = "Do the task", .cancel = runtime::CancelScope::make()};
  // The tests set HOME and friends of this process; each puts them back.
  std::optional<std::string> home = [] {
    // Copied into a string, because a later setenv may invalidate the pointer that getenv gave.
    const char* value = std::getenv("HOME");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }();
  // GoogleTest calls this also after a failed ASSERT has left the test early, so the values set
  // there do not reach the next test.
  void TearDown() override {
    if (home) ::setenv("HOME", home->c_str(), 1);
    for (const char* name : {"SYSTEMROOT", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) ::unsetenv(name);
  }

  Ran run(const ScriptedAgent& agent, std::string_view id = "codex",
          std::function<void(const runtime::HarnessEvent&)> also = {}) {
    Ran ran;
    request.folder = agent.folder();
    // This callback and the next one refer to the local `ran` and stay in request after the
    // return. Another run() replaces them; a test that hands request to a worker directly must
    // clear them first, as the Grok part of the environment test does.
    request.on_checkpoint = [&ran](const Json& c) { ran.checkpoints.push_back(c); };
    request.events = [&ran, also](const runtime::HarnessEvent& e) {
      ran.events.push_back(e);
      // The hook runs while the event is being delivered, after it was recorded, so a test can act
      // at an exact point of the conversation, for example cancel at the first tool call.
      if (also) also(e);
    };
    AcpWorker worker(agent.connector(), row(id));
    ran.result = worker.start(request).await();
    // Read after await(), when the run is over, so that the log holds what the agent received up
    // to its end, also a cancel notice.
    ran.all = agent.sent();
    for (const auto& m : ran.all) {
      // A message without a method is the client's answer to the agent, or the environment record
      // that env_to_log writes; both are found in `all` alone.
      if (m.contains("method")) ran.sent.push_back(m);
    }
    return ran;
  }
  // The prefix makes an unexpected success differ from the error text a case expects, and shows
  // the text the run gave.
  std::string failure(const Json& scenario, std::string_view id = "codex") {
    ScriptedAgent agent(scenario);
    auto ran = run(agent, id);
    if (ran.result) return "succeeded: " + ran.result->text;
    return ran.result.error();
  }
};

// Answers count by the number of the open request, and lines that fit nothing are skipped without
// ending the run. What the client does not offer is refused when it carries an id and passed over
// when it does not.
TEST_F(WorkerRun, NumbersRequestsDropsOtherAnswersAndRefusesWhatItDoesNotServe) {
  // The step holds a JSON text inside JSON, hence the doubled escapes. The id is pasted in bare,
  // so 7, 0 and null go out as a number, a number and a null, not as texts.
  auto refused = [](std::string_view id) {
    return step(std::string(R"({"line":"{\"jsonrpc\":\"2.0\",\"id\":)") + std::string(id) +
                R"(,\"method\":\"fs/read_text_file\",\"params\":{\"path\":\"/etc/passwd\"}}"})");
  };
  // While request 1 is open, an answer with the text "1" and one with the number 2 arrive. Taking
  // either would end the introduction with an empty result, before the real reply that carries the
  // version.
  ScriptedAgent agent(steps({
      step(R"({"expect":"initialize"})"),
      step(R"({"line":"{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}"})"),
      step(R"({"line":"{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"})"),
      step(R"({"line":"this is not JSON"})"),
      refused("7"), step(R"({"await":true})"),
      refused("0"), step(R"({"await":true})"),
      refused("null"), step(R"({"await":true})"),
      step(R"({"line":"{\"jsonrpc\":\"2.0\",\"method\":\"fs/read_text_file\",\"params\":{}}"})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"version":"0.16.1"}}})"),
      new_session(),
      prompt(Json{{"stopReason", "end_turn"}}, Json::array({chunk("  all done  ")})),
  }));
  auto ran = run(agent);
  ASSERT_TRUE(ran.result) << ran.result.error();
  // The chunk was sent with two blanks on each side; the result's text comes trimmed.
  EXPECT_EQ(ran.result->text, "all done");
  EXPECT_FALSE(ran.result->cancelled);
  // The introduction, the new session and the prompt. The refusals have no method and so do not
  // count here.
  ASSERT_EQ(ran.sent.size(), 3u);
  EXPECT_EQ(ran.sent[0]["id"], 1u);
  EXPECT_EQ(ran.sent[1]["id"], 2u);
  EXPECT_EQ(ran.sent[2]["id"], 3u);
  std::vector<std::string> answers;
  for (const auto& m : ran.all) {
    // Four requests for a file arrived but three answers are expected: the last had no id. An id
    // of null is still an id, so that request is answered, with null.
    if (!m.contains("method") && m.contains("id")) answers.push_back(print_json(m));
  }
  const std::string error = R"("error":{"code":-32601,"message":"fs/read_text_file is not offered"}})";
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,)" + error,
                                               R"({"jsonrpc":"2.0","id":0,)" + error,
                                               R"({"jsonrpc":"2.0","id":null,)" + error}));
  // Compared as printed text, so the order of the keys counts too. The client declares no file
  // access and no terminal, which agrees with the refusals above.
  EXPECT_EQ(print_json(ran.sent[0]["params"]),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})");
  // The "_meta" key is sent even when the program has no metadata to give; its value is then null.
  EXPECT_EQ(print_json(ran.sent[1]["params"]),
            print_json(Json{{"cwd", agent.folder().string()}, {"mcpServers", Json::array()}, {"_meta", nullptr}}));
  EXPECT_EQ(print_json(ran.sent[2]["params"]), R"({"sessionId":"s1","prompt":[{"type":"text","text":"Do the task"}]})");
}

// A failure text is put together from the program's title, the stage that belongs to the method of
// the failed request, and the agent's own message.
TEST_F(WorkerRun, FailuresCarryTheTitleTheStageAndTheirOwnWords) {
  struct Case {
    std::string name;
    Json scenario;
    std::string error;
  };
  // In the first case "Codex" is followed by "failed while working" for session/prompt, then
  // "boom", then the details in brackets. When the error has no message that is a text, the whole
  // error is printed instead, which gives "null" for a null error and the full object for the
  // message 5.
  const Case cases[] = {
      {"prompt error with details",
       steps({initialize(), new_session(), step(R"({"expect":"session/prompt"})"),
              step(R"({"error":{"code":-32603,"message":"boom","data":{"details":"x"}}})")}),
       "Codex failed while working: boom (x)"},
      {"session error", steps({initialize(), step(R"({"expect":"session/new"})"), step(R"({"error":{"code":1,"message":"boom"}})")}),
       "Codex failed while opening its session: boom"},
      {"null error", steps({initialize(), new_session(), step(R"({"expect":"session/prompt"})"), step(R"({"error":null})")}),
       "Codex failed while working: null"},
      {"message not a text",
       steps({initialize(), new_session(), step(R"({"expect":"session/prompt"})"), step(R"({"error":{"code":1,"message":5}})")}),
       R"(Codex failed while working: {"code":1,"message":5})"},
      {"line too large", steps({step(R"({"expect":"initialize"})"), step(R"({"big_line":16777216})"), step(R"({"hang":true})")}),
       "Codex sent a message too large to read"},
      {"error on stderr, then exit",
       steps({step(R"({"expect":"initialize"})"), step(R"({"stderr":"\n  fatal: not signed in\n"})"), step(R"({"exit":1})")}),
       "Codex stopped (fatal: not signed in)"},
      {"unchecked version", steps({initialize("0.15.0")}),
       "Codex is not used: QIV was not checked with this version of its connector (codex-acp 0.15.0; checked: 0.16.), "
       "and its changes could skip QIV's questions"},
      {"no session id", steps({initialize(), step(R"({"expect":"session/new"})"), step(R"({"reply":{}})")}),
       "Codex opened no session"},
      {"refusal", steps({initialize(), new_session(), prompt(Json{{"stopReason", "refusal"}})}), "Codex refused the task"},
      {"max tokens", steps({initialize(), new_session(), prompt(Json{{"stopReason", "max_tokens"}})}),
       "Codex stopped: it reached its output limit"},
      {"max turns", steps({initialize(), new_session(), prompt(Json{{"stopReason", "max_turn_requests"}})}),
       "Codex stopped: it reached its step limit"},
      {"unknown reason", steps({initialize(), new_session(), prompt(Json{{"stopReason", "paused"}})}),
       "Codex stopped (paused)"},
      {"no reason", steps({initialize(), new_session(), prompt(Json::object())}), "Codex stopped ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.scenario), c.error) << c.name;

  // The version may come from _meta; none at all fails a checked row.
  EXPECT_EQ(failure(steps({step(R"({"expect":"initialize"})"), step(R"({"reply":{"_meta":{"agentVersion":"0.16.9"}}})"),
                           new_session(), prompt()})),
            "succeeded: ");
  // The empty reply names no version in either place, so the error says "unknown version" where
  // the number would stand.
  EXPECT_EQ(failure(steps({step(R"({"expect":"initialize"})"), step(R"({"reply":{}})")}), "claude-code"),
            "Claude Code is not used: QIV was not checked with this version of its connector (claude-agent-acp of "
            "unknown version; checked: 0.23.), and its changes could skip QIV's questions");
}

TEST_F(WorkerRun, ALongStandardErrorGivesOnlyItsLast400Characters) {
  // 1,000 characters, of which the last 400 are all b. A cut at the wrong end, or one character
  // too early, would bring an a into the error.
  const std::string said = std::string(600, 'a') + std::string(400, 'b');
  auto error = failure(steps({step(R"({"expect":"initialize"})"), Json{{"stderr", said}}, step(R"({"exit":3})")}));
  EXPECT_EQ(error, "Codex stopped (" + std::string(400, 'b') + ")");
}

TEST_F(WorkerRun, ReportsTheProcessAtOnceAndTheSessionOnceOpen) {
  ScriptedAgent agent(steps({initialize(), new_session("s-9"), prompt()}));
  auto ran = run(agent);
  ASSERT_TRUE(ran.result) << ran.result.error();
  // One checkpoint right after the launch, when there is a process but no session, and one when
  // the session is open. A restart between the two can still find the process.
  ASSERT_EQ(ran.checkpoints.size(), 2u);
  const auto& first = ran.checkpoints[0];
  // With a null default, an absent key fails the check and prints the checkpoint, where at() would
  // throw.
  ASSERT_TRUE(first.value("group", Json()).is_number_unsigned()) << print_json(first);
  ASSERT_TRUE(first.value("started", Json()).is_number_unsigned()) << print_json(first);
  EXPECT_TRUE(first["session"].is_null());
  // The group, start time and mark must be the same in both, since acp_close_leftover finds the
  // process by whichever checkpoint was stored last.
  EXPECT_EQ(ran.checkpoints[1]["group"], first["group"]);
  EXPECT_EQ(ran.checkpoints[1]["started"], first["started"]);
  EXPECT_EQ(ran.checkpoints[1]["session"], "s-9");
  // What the agent starts is marked as the run's.
  ASSERT_TRUE(first.value("mark", Json()).is_string()) << print_json(first);
  EXPECT_FALSE(first["mark"].get<std::string>().empty());
  EXPECT_EQ(ran.checkpoints[1]["mark"], first["mark"]);
  AcpWorker worker(agent.connector(), row("codex"));
  // The group is handed back as stored, without a look at whether such a process exists. A
  // checkpoint that lacks it, or is null, gives no value.
  EXPECT_EQ(worker.group(Json{{"group", 4242}}), Json(4242));
  EXPECT_EQ(worker.group(Json{{"session", "x"}}), std::nullopt);
  EXPECT_EQ(worker.group(Json()), std::nullopt);
}

// A session named in the checkpoint is loaded in place of opening a new one, provided the agent
// declares loadSession. The prompt then starts with the resume sentence, a blank line and the
// task.
TEST_F(WorkerRun, TakesAnEarlierSessionUpWhenTheAgentCanLoadIt) {
  request.checkpoint = Json{{"group", 1}, {"started", 2}, {"session", "old"}};
  // The reply to session/load is null, which counts as success: a request fails by its "error",
  // not by an empty result.
  ScriptedAgent loads(steps({initialize("0.16.1", Json{{"loadSession", true}}), step(R"({"expect":"session/load"})"),
                             step(R"({"reply":null})"), prompt()}));
  auto ran = run(loads);
  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(ran.first("session/load")->at("params")["sessionId"], "old");
  EXPECT_EQ(ran.first("session/prompt")->at("params")["sessionId"], "old");
  EXPECT_EQ(ran.first("session/prompt")->at("params")["prompt"][0]["text"],
            std::string(kResumeSentence) + "\n\nDo the task");
  // The check above compares with the constant itself and would follow a change of its words; the
  // length makes such a change show up here.
  EXPECT_EQ(kResumeSentence.size(), 170u);
  ASSERT_EQ(ran.checkpoints.size(), 2u);
  // The first checkpoint names the old session before it was loaded, so a run that is killed in
  // between can still take it up.
  EXPECT_EQ(ran.checkpoints[0]["session"], "old");
  EXPECT_EQ(ran.checkpoints[1]["session"], "old");

  struct Case {
    std::string name;
    Json scenario;
  };
  // Both cases still have the checkpoint with "old" and end in a new session: once because loading
  // fails, once because the agent cannot load. The prompt is then the bare task, since the new
  // session holds no earlier work to go on with.
  const Case fresh[] = {
      {"load fails", steps({initialize("0.16.1", Json{{"loadSession", true}}), step(R"({"expect":"session/load"})"),
                            step(R"({"error":{"message":"gone"}})"), new_session(), prompt()})},
      {"cannot load", steps({initialize("0.16.1", Json{{"loadSession", false}}), new_session(), prompt()})},
  };
  for (const auto& c : fresh) {
    ScriptedAgent agent(c.scenario);
    auto again = run(agent);
    ASSERT_TRUE(again.result) << c.name << ": " << again.result.error();
    EXPECT_EQ(again.first("session/prompt")->at("params")["prompt"][0]["text"], "Do the task") << c.name;
    EXPECT_EQ(again.checkpoints.back()["session"], "s1") << c.name;
  }
}

TEST_F(WorkerRun, ChoosesModelAndModeTheWayEachProgramTakesThem) {
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  request.model = "opus";
  // The session opens in mode "plan", so the client has to send session/set_mode before the
  // prompt. The scenario expects the requests in that order.
  ScriptedAgent claude(steps({initialize("0.23.4"), step(R"({"expect":"session/new"})"),
                              step(R"({"reply":{"sessionId":"s1","modes":{"currentModeId":"plan"}}})"),
                              step(R"({"expect":"session/set_mode"})"), step(R"({"reply":{}})"), prompt()}));
  auto ran = run(claude, "claude-code");
  ASSERT_TRUE(ran.result) << ran.result.error();
  // HOME is given in the metadata because the connector itself runs with a private one.
  // CLAUDE_CONFIG_DIR was unset above and is therefore left out, not sent as an empty value.
  EXPECT_EQ(print_json(ran.first("session/new")->at("params")["_meta"]),
            R"({"claudeCode":{"options":{"settingSources":[],"model":"opus","env":{"HOME":"/home/someone"}}}})");
  EXPECT_EQ(print_json(ran.first("session/set_mode")->at("params")), R"({"sessionId":"s1","modeId":"default"})");

  // Already asking: no mode is set.
  ScriptedAgent asking(steps({initialize("0.23.4"), step(R"({"expect":"session/new"})"),
                              step(R"({"reply":{"sessionId":"s1","modes":{"currentModeId":"default"}}})"), prompt()}));
  ran = run(asking, "claude-code");
  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(ran.first("session/set_mode"), nullptr);

  // Grok through a configuration option, and its refusal worded.
  request.model = "grok-4.6";
  // The option is set between opening the session and the prompt: it needs the session's id, and
  // the model has to be chosen before the work begins.
  ScriptedAgent grok(steps({initialize("1.0.41"), new_session(), step(R"({"expect":"session/set_config_option"})"),
                            step(R"({"reply":{}})"), prompt()}));
  ran = run(grok, "grok");
  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(print_json(ran.first("session/set_config_option")->at("params")),
            R"({"sessionId":"s1","configId":"model","value":"grok-4.6"})");
  EXPECT_TRUE(ran.first("session/new")->at("params")["_meta"].is_null());
  // The model is still grok-4.6 from above. The stage and the agent's message stand in brackets
  // behind a sentence that names the refused model.
  EXPECT_EQ(failure(steps({initialize("1.0.41"), new_session(), step(R"({"expect":"session/set_config_option"})"),
                           step(R"({"error":{"message":"no such model"}})")}),
                    "grok"),
            "Grok would not use model `grok-4.6` (failed while choosing its model: no such model)");

  // Codex takes it on its command line; never a configuration option.
  request.model.reset();
  // With no model in the request the row's own default applies, and even then no option is sent.
  ScriptedAgent codex(steps({initialize(), new_session(), prompt()}));
  ran = run(codex);
  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_EQ(ran.first("session/set_config_option"), nullptr);
}

TEST_F(WorkerRun, StartsTheConnectorFromAnEmptyEnvironment) {
  ::setenv("SYSTEMROOT", "C:\\Windows", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/home/someone/.claude", 1);
  ::setenv("CODEX_HOME", "/home/someone/.codex", 1);
  ::setenv("HOME", "/home/someone", 1);
  // env_to_log comes first, so the record of the environment is entry 0 of the log. The session
  // reports no modes here, and session/set_mode is expected all the same.
  ScriptedAgent claude(steps({step(R"({"env_to_log":true})"), initialize("0.23.4"), new_session(), step(R"({"expect":"session/set_mode"})"),
                              step(R"({"reply":{}})"), prompt()}));
  auto ran = run(claude, "claude-code");
  ASSERT_TRUE(ran.result) << ran.result.error();
  const Json& env = ran.all.at(0).at("env");
  // SYSTEMROOT and CODEX_HOME are set in this process but not passed on to this program;
  // CLAUDE_CONFIG_DIR is withheld and handed over in the metadata instead.
  EXPECT_FALSE(env.contains("SYSTEMROOT"));
  EXPECT_FALSE(env.contains("CLAUDE_CONFIG_DIR"));
  EXPECT_FALSE(env.contains("CODEX_HOME"));
  EXPECT_EQ(env["PATH"], std::getenv("PATH"));
  const std::string home = env.value("HOME", "");
  EXPECT_NE(home.find("qiv-program-home"), std::string::npos) << home;
  // The directory is removed together with the launched agent, which is gone once the run has
  // returned.
  EXPECT_FALSE(std::filesystem::exists(home)) << "the private home outlived the run";
  EXPECT_EQ(ran.all.at(0).at("cwd"), claude.folder().string());
  EXPECT_EQ(print_json(ran.first("session/new")->at("params")["_meta"]["claudeCode"]["options"]["env"]),
            R"({"HOME":"/home/someone","CLAUDE_CONFIG_DIR":"/home/someone/.claude"})");

  EXPECT_EQ(print_json(ran.all.at(0).at("args")), "[]");

  // Codex takes its model on the command line, after the row's arguments.
  ScriptedAgent codex(steps({step(R"({"env_to_log":true})"), initialize(), new_session(), prompt()}));
  ran = run(codex);
  ASSERT_TRUE(ran.result) << ran.result.error();
  // Codex gets the person's real HOME and its own CODEX_HOME, because its row asks for no private
  // settings folder.
  EXPECT_EQ(ran.all.at(0).at("env")["CODEX_HOME"], "/home/someone/.codex");
  EXPECT_EQ(ran.all.at(0).at("env")["HOME"], "/home/someone");
  EXPECT_EQ(print_json(ran.all.at(0).at("args")),
            R"(["-c","approval_policy=\"untrusted\"","-c","sandbox_mode=\"read-only\"","-c","model=\"gpt-5.5\""])");

  // Grok runs in its private home.
  qiv::testing::TempDir workers;
  // A copy, since the row in the table is const and shared with the other tests.
  AgentProgram grok = row("grok");
  grok.home = workers / "grok";
  ScriptedAgent grok_agent(steps({step(R"({"env_to_log":true})"), initialize("1.0.41"), new_session(), prompt()}));
  request.folder = grok_agent.folder();
  // The callbacks of the last run() refer to a Ran that no longer exists, and run() of the worker
  // would call them.
  request.on_checkpoint = {};
  request.events = {};
  // run() is called directly and not through start(), so the request must already carry a cancel
  // scope; the fixture's does.
  auto grok_ran = AcpWorker(grok_agent.connector(), grok).run(request);
  ASSERT_TRUE(grok_ran) << grok_ran.error();
  const Json grok_env = grok_agent.sent().at(0).at("env");
  EXPECT_EQ(grok_env["HOME"], (workers / "grok").string());
  EXPECT_EQ(grok_env["GROK_HOME"], (workers / "grok").string());
  EXPECT_EQ(grok_env["GROK_AGENT_DASHBOARD"], "0");
  EXPECT_EQ(grok_env["GROK_WORKFLOWS"], "0");
  EXPECT_EQ(print_json(grok_agent.sent().at(0).at("args")), R"(["agent","stdio"])");
}

TEST_F(WorkerRun, ReportsTheUsageOfThePromptOnce) {
  ScriptedAgent agent(steps({initialize(), new_session(),
                             prompt(step(R"({"stopReason":"end_turn","usage":{"inputTokens":10,"cachedReadTokens":5,)"
                                         R"("cachedWriteTokens":2,"cacheCreationTokens":7,"outputTokens":3}})"))}));
  auto ran = run(agent);
  ASSERT_TRUE(ran.result) << ran.result.error();
  ASSERT_EQ(ran.events.size(), 1u);
  const auto& call = std::get<runtime::event::ModelCall>(ran.events[0]);
  EXPECT_EQ(call.role, "reason");
  EXPECT_EQ(call.model, "gpt-5.5");
  // Prompt tokens are 10 + 5 + 7 = 22: fresh input, cache reads and cache writes together. The
  // cache writes are the 7 of cacheCreationTokens; the 2 of cachedWriteTokens is not added to
  // them.
  EXPECT_EQ(call.usage, (model::Usage{.prompt_tokens = 22, .completion_tokens = 3, .measured = true,
                                      .cached_tokens = 5, .cache_write_tokens = 7}));
  // A reply without usage gives no event, rather than one that reports zero tokens.
  ScriptedAgent silent(steps({initialize(), new_session(), prompt()}));
  EXPECT_TRUE(run(silent).events.empty());
}

TEST_F(WorkerRun, ACancelEndsTheRunWithWhatItHadSaid) {
  // In the introduction: the agent never answers. It outlives SIGTERM, so
  // that it logs the notice before the group is killed.
  ScriptedAgent stuck(
      steps({step(R"({"ignore_sigterm":true})"), step(R"({"expect":"initialize"})"), step(R"({"hang":true})")}));
  // The run takes up this thread until it ends, so the cancel has to come from another. It waits
  // until the agent has logged its first line, so that the cancel meets an open request; after 30
  // seconds it cancels anyway, and a failed start does not hang the test.
  std::thread cancel([this, &stuck] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stuck.sent().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    request.cancel->cancel();
  });
  auto ran = run(stuck);
  // Joined before the first ASSERT: a return with the thread still joinable would terminate the
  // program.
  cancel.join();
  ASSERT_TRUE(ran.result) << ran.result.error();
  // A cancelled run is a success that carries the flag, not an error. The notice to the agent goes
  // out even though no session was opened.
  EXPECT_TRUE(ran.result->cancelled);
  EXPECT_EQ(ran.result->text, "");
  ASSERT_NE(ran.first("session/cancel"), nullptr);
  EXPECT_EQ(print_json(ran.first("session/cancel")->at("params")), R"({"sessionId":""})");

  // In the prompt: cancelled once the agent announces a tool call.
  request.cancel = runtime::CancelScope::make();
  const Json tool_call = step(R"({"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1",)"
                              R"("update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Run","kind":"execute"}}}})");
  ScriptedAgent working(steps({step(R"({"ignore_sigterm":true})"), initialize(), new_session(),
                               step(R"({"expect":"session/prompt"})"), chunk("half of it "),
                               tool_call, step(R"({"hang":true})")}));
  // The cancel comes from inside the event for the tool call. The chunk was sent before it, so its
  // text is already kept and comes back trimmed.
  ran = run(working, "codex", [this](const runtime::HarnessEvent& e) {
    if (std::holds_alternative<runtime::event::ToolCall>(e)) request.cancel->cancel();
  });
  ASSERT_TRUE(ran.result) << ran.result.error();
  EXPECT_TRUE(ran.result->cancelled);
  EXPECT_EQ(ran.result->text, "half of it");
  EXPECT_EQ(print_json(ran.first("session/cancel")->at("params")), R"({"sessionId":"s1"})");
}

TEST_F(WorkerRun, PermissionRequestsGoThroughTheApprovals) {
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(std::vector{runtime::ApprovalDecision::allow_once});
  request.approvals = std::make_shared<runtime::Approvals>(asker);
  // The agent numbers its own requests, here with a text. The client has to send that id back as
  // it came, whatever its type.
  const Json ask = step(R"({"send":{"jsonrpc":"2.0","id":"p-1","method":"session/request_permission","params":{)"
                        R"("sessionId":"s1","toolCall":{"toolCallId":"t1","title":"Run","kind":"execute",)"
                        R"("rawInput":{"command":["bash","-lc","npm test"]}},"options":[)"
                        R"({"optionId":"yes","name":"Allow","kind":"allow_once"},)"
                        R"({"optionId":"no","name":"Reject","kind":"reject_once"}]}}})");
  ScriptedAgent agent(steps({initialize(), new_session(), step(R"({"expect":"session/prompt"})"), ask,
                             step(R"({"await":true})"), step(R"({"reply":{"stopReason":"end_turn"}})")}));
  auto ran = run(agent);
  ASSERT_TRUE(ran.result) << ran.result.error();
  ASSERT_EQ(asker->asked(), 1u);
  // The preview joins the title and the command without its "bash -lc" wrapper.
  EXPECT_EQ(asker->requests[0].preview, "Run npm test");
  EXPECT_EQ(asker->requests[0].summary, "Codex runs it");
  // Without this flag the loop would pass quietly when no answer to p-1 was sent.
  bool answered = false;
  for (const auto& m : ran.all) {
    // For a message without an id the default is null, which does not equal "p-1".
    if (m.value("id", Json()) == "p-1") {
      EXPECT_EQ(print_json(m), R"({"jsonrpc":"2.0","id":"p-1","result":{"outcome":{"outcome":"selected","optionId":"yes"}}})");
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
}

// Once the result is there, the connector's group has to be empty, also when the agent ignores
// SIGTERM and has to be killed.
TEST_F(WorkerRun, EndsTheConnectorAndWhateverItLeftRunning) {
  struct Case {
    std::string name;
    Json scenario;
  };
  const Case cases[] = {
      {"leaves a sleep behind", steps({step(R"({"leave_behind":true})"), initialize(), new_session(), prompt()})},
      {"ignores SIGTERM", steps({step(R"({"ignore_sigterm":true})"), step(R"({"leave_behind":true})"), initialize(),
                                 new_session(), prompt()})},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent(c.scenario);
    auto ran = run(agent);
    ASSERT_TRUE(ran.result) << c.name << ": " << ran.result.error();
    // The checkpoint's group is still known after the run, when the worker itself has let go of
    // the process.
    const auto group = static_cast<pid_t>(ran.checkpoints.at(0)["group"].get<std::uint64_t>());
    EXPECT_EQ(qiv::testing::live_group_members(group), 0) << c.name;
  }
}

TEST(WorkerStart, RunsNothingUntilAwaited) {
  ScriptedAgent agent(steps({initialize(), new_session(), prompt()}));
  AcpWorker worker(agent.connector(), row("codex"));
  {
    // The inner block destroys the pending run without awaiting it. Nothing may be launched by
    // that, so the agent's log stays empty and its script is still unused for the run below.
    auto pending = worker.start(WorkerRequest{.folder = agent.folder(), .cancel = runtime::CancelScope::make()});
  }
  EXPECT_TRUE(agent.sent().empty());
  // A request without a cancel scope of its own gets one.
  auto ran = worker.start(WorkerRequest{.folder = agent.folder()}).await();
  EXPECT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace qiv::acp

namespace qiv::acp {
namespace {

// A process id can be given out again after its process has ended, so the id alone does not tell
// whose process it is; the start time settles it.
TEST(LeftoverRun, IsEndedOnlyWhenItsIdAndStartTimeBothStillMatch) {
  auto child = os::Child::start(os::Command{.program = "sleep", .args = {"300"}, .stdout_mode = os::Stdio::null,
                                            .stderr_mode = os::Stdio::null});
  ASSERT_TRUE(child) << child.error().message;
  const auto pid = static_cast<std::uint32_t>(child->pid());
  const auto started = process_start_of(pid);
  ASSERT_TRUE(started);
  // Another process with the same id, or a checkpoint without the start
  // time, is left alone.
  for (const Json& checkpoint : {Json{{"group", pid}, {"started", *started + 1}, {"session", "s"}},
                                 Json{{"group", pid}, {"session", "s"}}, Json{{"group", nullptr}}, Json("x")}) {
    // A start time off by one stands for another process with the same id. A null group and a
    // checkpoint that is no object must be passed over without an exception.
    acp_close_leftover(checkpoint);
    EXPECT_TRUE(process_owner_alive(pid, started)) << print_json(checkpoint);
  }
  // The same id with the true start time: now the process is ended, and it is gone by the time the
  // call returns.
  acp_close_leftover(Json{{"group", pid}, {"started", *started}, {"session", "s"}});
  EXPECT_FALSE(process_owner_alive(pid, started));
}

}  // namespace
}  // namespace qiv::acp

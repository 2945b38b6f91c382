// The orchestrator's agent programs over the runtime's table, run on the
// scripted agent.
#include "app/agent_programs.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "qiv/acp/acp_test_support.hpp"
#include "qiv/acp/programs.hpp"
#include "qiv/acp/session.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::app {
namespace {

using acp::testing::step;
using acp::testing::marked_processes;
using acp::testing::session_update;

// The callbacks made by request() append to kept, used and shown in the order they are called, so
// a test can check after a run what was kept, booked and shown.
struct AgentPrograms : ::testing::Test {
  qiv::testing::TempDir dir;
  model::MapEnvironment env;
  std::vector<Json> kept;
  std::vector<orchestrate::ProgramUsage> used;
  std::vector<runtime::HarnessEvent> shown;

  // The callbacks capture the fixture, so a request must not outlive its test. Tests change single
  // fields of the returned value, such as events or checkpoint, and leave the rest as it is.
  orchestrate::ProgramRunRequest request(std::stop_token stop = {}) {
    return orchestrate::ProgramRunRequest{
        .task = "t1",
        .agent = "ada",
        .input = "Do the task",
        .model = std::nullopt,
        .folder = dir.path(),
        .work_folder = dir / "work",
        .keep_state = [this](const Json& state) { kept.push_back(state); },
        .usage = [this](const orchestrate::ProgramUsage& usage) { used.push_back(usage); },
        .stop = stop,
        .checkpoint = std::nullopt,
        .events = [this](const runtime::HarnessEvent& event) { shown.push_back(event); },
        .approvals = {},
    };
  }
};

TEST_F(AgentPrograms, FindsOnlyTheTablesProgramsAndSaysWhyOneIsNotSetUp) {
  // Points the search at a folder this test never makes, so that a Claude Code installed on the
  // machine cannot turn the expected failure into a real run.
  env.set("PATH", (dir / "bin").string());
  auto lookup = agent_program_lookup(acp::AgentProgramTable::build(dir / "workers", env), false);
  EXPECT_EQ(lookup("nothing"), nullptr);
  // A known id, but no table: the lookup itself can still be called and finds nothing.
  EXPECT_EQ(agent_program_lookup(nullptr, false)("codex"), nullptr);
  // Known but not set up still gives a program; the failure shows only when it is run.
  auto claude = lookup("claude-code");
  ASSERT_NE(claude, nullptr);
  auto ran = claude->run(request());
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with("Claude Code is not set up here: install Claude Code")) << ran.error();
}

TEST_F(AgentPrograms, ARunBooksItsUsageOnceAndShowsTheRestOnTheTask) {
  acp::testing::ScriptedAgent agent(Json::array({
      step(R"({"expect":"initialize"})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"version":"0.16.0"}}})"),
      step(R"({"expect":"session/new"})"),
      step(R"({"reply":{"sessionId":"s1"}})"),
      step(R"({"expect":"session/prompt"})"),
      session_update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run npm test","kind":"execute"})"),
      session_update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})"),
      session_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Tests pass."}})"),
      step(R"({"reply":{"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":3}}})"),
  }));
  env.set("QIV_CODEX_ACP", agent.connector().string());
  auto program = agent_program_lookup(acp::AgentProgramTable::build(dir / "workers", env), false)("codex");
  ASSERT_NE(program, nullptr);
  auto ran = program->run(request());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->result, "Tests pass.");
  EXPECT_FALSE(ran->stopped);
  // The last reply's 10 input and 3 output tokens arrive as one entry. Neither the request nor the
  // steps above name a model, yet the entry must carry one.
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].model, "gpt-5.5");
  EXPECT_EQ(used[0].usage.prompt_tokens, 10u);
  EXPECT_EQ(used[0].usage.completion_tokens, 3u);
  // Just the tool call and its completion: the model call went to the usage callback, and the
  // message text comes back as the run's result.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(std::get<runtime::event::ToolCall>(shown[0]).action, "program.execute");
  EXPECT_TRUE(std::get<runtime::event::ToolResult>(shown[1]).ok);
  // A run that opens a new session keeps its state twice; the second state carries the id from the
  // reply to session/new.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]["session"], "s1");
}

TEST_F(AgentPrograms, TheTasksStopCancelsTheRun) {
  // The agent ignores SIGTERM and hangs after its tool call, so the run cannot end by the agent
  // finishing or by a polite signal.
  acp::testing::ScriptedAgent agent(Json::array({
      step(R"({"ignore_sigterm":true})"),
      step(R"({"expect":"initialize"})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"version":"0.16.0"}}})"),
      step(R"({"expect":"session/new"})"),
      step(R"({"reply":{"sessionId":"s1"}})"),
      step(R"({"expect":"session/prompt"})"),
      session_update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Half "}})"),
      session_update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run","kind":"execute"})"),
      step(R"({"hang":true})"),
  }));
  env.set("QIV_CODEX_ACP", agent.connector().string());
  auto program = agent_program_lookup(acp::AgentProgramTable::build(dir / "workers", env), false)("codex");
  ASSERT_NE(program, nullptr);
  std::stop_source stop;
  auto req = request(stop.get_token());
  // The script sends the tool call after the text, so "Half " has already arrived when the stop is
  // requested. The request comes from inside the event callback, and std::stop_source runs the
  // cancelling callback on that same thread before request_stop returns.
  req.events = [&stop](const runtime::HarnessEvent& event) {
    if (std::holds_alternative<runtime::event::ToolCall>(event)) stop.request_stop();
  };
  auto ran = program->run(std::move(req));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->stopped);
  // The partial text survives the cancellation, without its trailing space.
  EXPECT_EQ(ran->result, "Half");
}

// These two variables carry the parent's folder and connector to the child process. In an ordinary
// run of the test binary they are unset and the child test skips itself.
constexpr const char* kKilledRunFolder = "QIV_ACP_KILLED_RUN_FOLDER";
constexpr const char* kKilledRunConnector = "QIV_ACP_KILLED_RUN_CONNECTOR";

using AgentProgramsChildProcess = AgentPrograms;

// Not a test of its own: the first process of ARunCutShortByAKilledProcessIsTakenUpAgain,
// which runs the task on the connector it is given and dies once the run has
// kept its session.
TEST_F(AgentProgramsChildProcess, RunUntilTheSessionIsKeptThenDie) {
  const char* folder = std::getenv(kKilledRunFolder);
  const char* connector = std::getenv(kKilledRunConnector);
  if (folder == nullptr || connector == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  env.set("QIV_CODEX_ACP", connector);
  // Lies in the parent's folder and not in this fixture's dir, which is another one in this
  // process. The parent reads the file under the same name.
  const std::filesystem::path state_file = std::filesystem::path(folder) / "orch_worker.json";
  auto program =
      agent_program_lookup(acp::AgentProgramTable::build(std::filesystem::path(folder) / "workers", env), false)("codex");
  ASSERT_NE(program, nullptr);
  auto req = request();
  req.keep_state = [&state_file](const Json& state) {
    {
      // The unnamed stream is flushed and closed at the end of this statement, so the rename moves
      // a complete file into place and the kill cannot lose buffered text.
      std::ofstream(state_file.string() + ".tmp") << print_json(state);
    }
    std::filesystem::rename(state_file.string() + ".tmp", state_file);
    // Comes after the rename, so the state is on disk before the process dies. SIGKILL runs no
    // destructors, so nothing in this process gets to shut the agent down, which is the situation
    // the parent needs. A state kept before the session is open does not match.
    if (state.value("session", Json()) == "s-old") ::raise(SIGKILL);
  };
  // Not expected to return, as the process dies inside keep_state. If it does return, the child
  // exits normally and the parent's signal check fails.
  [[maybe_unused]] auto ran = program->run(std::move(req));
}

// A process running the task is killed mid-run; the next run, handed the
// state the first one kept, takes its session up again.
TEST_F(AgentPrograms, ARunCutShortByAKilledProcessIsTakenUpAgain) {
  // The agent has started a command of its own before it is cut short.
  Json cut = acp::testing::run_cut_short_steps();
  cut.insert(cut.begin() + 1, step(R"({"leave_behind":true})"));
  acp::testing::ScriptedAgent first(cut, "first");
  acp::testing::ScriptedAgent second(acp::testing::run_taken_up_steps(), "second");
  const auto state_file = dir / "orch_worker.json";

  // Another process runs the first run, keeping its state in a file as the
  // orchestrator keeps it in the store, and is killed once it has.
  qiv::testing::RunOptions options;
  options.env[kKilledRunFolder] = dir.path().string();
  options.env[kKilledRunConnector] = first.connector().string();
  // Bounds the wait for a child that never gets as far as keeping its session.
  options.timeout = std::chrono::seconds(60);
  // Starts this same test binary again. The filter must match the child's suite and test name
  // exactly; after a rename no test would run and the signal check below would fail.
  const auto child = qiv::testing::run_program(
      "/proc/self/exe", {"--gtest_filter=AgentProgramsChildProcess.RunUntilTheSessionIsKeptThenDie"}, options);
  ASSERT_EQ(child.signal, SIGKILL) << child.out << child.err;
  auto kept_state = parse_json(qiv::testing::read_file(state_file));
  ASSERT_TRUE(kept_state && kept_state->value("session", Json()) == "s-old") << "the first run kept no state with its session";

  auto table = acp::AgentProgramTable::build(dir / "workers", env);
  // Set after the table is built but before the lookup, so the second connector is used only if
  // the table reads the variable no earlier than the lookup.
  env.set("QIV_CODEX_ACP", second.connector().string());
  auto program = agent_program_lookup(table, false)("codex");
  ASSERT_TRUE(kept_state->value("mark", Json()).is_string()) << print_json(*kept_state);
  const std::string mark = (*kept_state)["mark"].get<std::string>();
  // Shows there is something to clean up; without it, the count of zero further down would prove
  // nothing.
  EXPECT_GT(marked_processes(mark), 0) << "what the agent started outlived the killed run";
  // This program was opened on the second connector, yet it can close what the first one left,
  // because closing goes by the state.
  program->close_run(*kept_state);
  const auto group = static_cast<pid_t>((*kept_state)["group"].get<std::uint64_t>());
  // Counted once, without polling, so the processes must be gone by the time close_run returns.
  // This count goes by process group and the next by the mark, which would also find a marked
  // process outside the group.
  EXPECT_EQ(qiv::testing::live_group_members(group), 0) << "the killed run's connector is still running";
  EXPECT_EQ(marked_processes(mark), 0) << "what the killed run's agent started is still running";
  auto req = request();
  // Handing over the kept state is what makes the run load the old session, as the message looked
  // up below confirms.
  req.checkpoint = *kept_state;
  auto ran = program->run(std::move(req));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->result, "Picked up.");
  const auto sent = second.sent();
  const auto load = std::ranges::find_if(sent, [](const Json& m) { return m.value("method", "") == "session/load"; });
  ASSERT_NE(load, sent.end());
  EXPECT_EQ((*load)["params"]["sessionId"], "s-old");
  const auto asked = std::ranges::find_if(sent, [](const Json& m) { return m.value("method", "") == "session/prompt"; });
  ASSERT_NE(asked, sent.end());
  // The resume sentence goes first, then a blank line, then the task's input unchanged.
  EXPECT_EQ((*asked)["params"]["prompt"][0]["text"], std::string(acp::kResumeSentence) + "\n\nDo the task");
  // The run that took over keeps the old session's id as well, so its own state names the same
  // session. The child's states went to the file, so this list holds just the second run's.
  EXPECT_EQ(kept.back()["session"], "s-old");
}

}  // namespace
}  // namespace qiv::app

// The orchestrator's agent programs over the runtime's table, run on the
// scripted agent.
#include "app/agent_programs.hpp"

#include <gtest/gtest.h>

#include "qiv/acp/acp_test_support.hpp"
#include "qiv/acp/programs.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::app {
namespace {

Json step(std::string_view text) { return *parse_json(text); }

Json update(std::string_view update_text) {
  return Json{{"send",
               {{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params", {{"sessionId", "s1"}, {"update", step(update_text)}}}}}};
}

struct AgentPrograms : ::testing::Test {
  qiv::testing::TempDir dir;
  model::MapEnvironment env;
  std::vector<Json> kept;
  std::vector<orchestrate::ProgramUsage> used;
  std::vector<runtime::HarnessEvent> shown;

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
  env.set("PATH", (dir / "bin").string());
  auto lookup = agent_program_lookup(acp::AgentProgramTable::build(dir / "workers", env), false);
  EXPECT_EQ(lookup("nothing"), nullptr);
  EXPECT_EQ(agent_program_lookup(nullptr, false)("codex"), nullptr);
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
      update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run npm test","kind":"execute"})"),
      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})"),
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Tests pass."}})"),
      step(R"({"reply":{"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":3}}})"),
  }));
  env.set("QIV_CODEX_ACP", agent.connector().string());
  auto program = agent_program_lookup(acp::AgentProgramTable::build(dir / "workers", env), false)("codex");
  ASSERT_NE(program, nullptr);
  auto ran = program->run(request());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->result, "Tests pass.");
  EXPECT_FALSE(ran->stopped);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].model, "gpt-5.5");
  EXPECT_EQ(used[0].usage.prompt_tokens, 10u);
  EXPECT_EQ(used[0].usage.completion_tokens, 3u);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(std::get<runtime::event::ToolCall>(shown[0]).action, "program.execute");
  EXPECT_TRUE(std::get<runtime::event::ToolResult>(shown[1]).ok);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]["session"], "s1");
}

TEST_F(AgentPrograms, TheTasksStopCancelsTheRun) {
  acp::testing::ScriptedAgent agent(Json::array({
      step(R"({"ignore_sigterm":true})"),
      step(R"({"expect":"initialize"})"),
      step(R"({"reply":{"protocolVersion":1,"agentInfo":{"version":"0.16.0"}}})"),
      step(R"({"expect":"session/new"})"),
      step(R"({"reply":{"sessionId":"s1"}})"),
      step(R"({"expect":"session/prompt"})"),
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Half "}})"),
      update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run","kind":"execute"})"),
      step(R"({"hang":true})"),
  }));
  env.set("QIV_CODEX_ACP", agent.connector().string());
  auto program = agent_program_lookup(acp::AgentProgramTable::build(dir / "workers", env), false)("codex");
  ASSERT_NE(program, nullptr);
  std::stop_source stop;
  auto req = request(stop.get_token());
  req.events = [&stop](const runtime::HarnessEvent& event) {
    if (std::holds_alternative<runtime::event::ToolCall>(event)) stop.request_stop();
  };
  auto ran = program->run(std::move(req));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->stopped);
  EXPECT_EQ(ran->result, "Half");
}

}  // namespace
}  // namespace qiv::app

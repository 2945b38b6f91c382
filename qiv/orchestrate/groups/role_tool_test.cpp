// role.set as an agent's turn calls it on the person's request, and the
// standing instructions in the agent's next turn: mock models, the task
// worker and a real store.
#include "qiv/orchestrate/groups/role_tool.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/execution/turn_test_support.hpp"
#include "qiv/orchestrate/groups/setup_ops.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// The expected JSON is spliced together from the summary as it stands, so the comparison also
// needs a summary without quotes, backslashes or other characters that JSON escapes.
TEST(RoleSetDescriptor, ItsJsonForm) {
  const auto d = role_set_descriptor();
  EXPECT_EQ(d.summary.size(), 400u);
  EXPECT_EQ(rec::write_text(d),
            R"J({"name":"role.set","summary":")J" + d.summary +
                R"J(","risk":"observe","input_schema":{"type":"object","required":["instructions"],"properties":{"instructions":{"type":"string","maxLength":4000}}},"output_schema":{"type":"object"},"reuse":"volatile","ends_with_short_reply":true})J");
}

// Calls the handler directly on a hand-made task record, with no model turn, so that the exact
// reply or refusal can be compared. The last test uses the same fixture without call_role.
class RoleSet : public TaskTurns {
 protected:
  // The reply of role.set called with the input in a running request of the
  // person, as the tool answers it.
  std::string call_role(const Json& input) {
    // The agent is made on the first call only, so its standing text carries over from one call to
    // the next within a test.
    if (!orch_->agents().get("ana")) add_agent(*orch_, agent_of("ana"));
    // A fresh task for each call keeps the gate out of the way: it counts the calls recorded in
    // one task, and a third call in a shared one would be turned down.
    auto task = task_of("t" + std::to_string(++tasks_), "ana", TaskState::running);
    task.person = true;
    // The running call is recorded before the handler runs, as in a real turn. With no outcome yet
    // it counts as one role.set call, which is below the gate's two.
    task.tool_calls = {ToolCallRecord{.id = "c1", .action = "role.set", .ok = std::nullopt, .summary = "",
                                      .invocation = "", .duration_ms = std::nullopt, .reused = false}};
    add_task(*orch_, task);
    auto result = role_set_handle(orch_, "ana", task.id, "role.set", input, {});
    return result ? result->at("result").get<std::string>() : result.error().text();
  }
  // Reads the stored record, and needs "ana" to exist already.
  std::string standing() { return orch_->agents().get("ana")->spec.standing; }
  int tasks_ = 0;
};

TEST_F(RoleSet, TextsKeptShownAndRefused) {
  const std::string limit(4000, 'a');
  const std::string preview = std::string(300, 'b');
  const std::string kept = "Standing instructions kept from the person's next message (this turn keeps its prompt): ";
  struct Case {
    Json input;
    std::string answer;    // the reply's result, or the refusal
    std::string standing;  // stored afterwards
  };
  // The order matters, since a refused case expects the text the case before it left. The first
  // input has 4003 characters but passes because blanks are trimmed before counting, while 4001
  // letters are refused. The reply quotes at most 300 characters: 301 end in "…", exactly 300 do
  // not.
  const Case cases[] = {
      {Json::object({{"instructions", "  " + limit + "\n"}}), kept + std::string(300, 'a') + "…", limit},
      {Json::object({{"instructions", limit + "a"}}), "invalid input for `role.set`: instructions: at most 4000 characters",
       limit},
      {Json::object({{"instructions", preview + "c"}}), kept + preview + "…", preview + "c"},
      {Json::object({{"instructions", preview}}), kept + preview, preview},
      {Json::object({{"instructions", 5}}), "invalid input for `role.set`: instructions is text", preview},
      {Json::object({{"instructions", nullptr}}), "invalid input for `role.set`: instructions is text", preview},
      {Json::object(), "invalid input for `role.set`: instructions is text", preview},
      {Json::object({{"instructions", "  \n "}}), "Standing instructions cleared from the person's next message.", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_role(c.input), c.answer) << c.input.dump().substr(0, 80);
    EXPECT_EQ(standing(), c.standing) << c.input.dump().substr(0, 80);
  }
  // An empty weak pointer locks to null just as one whose orchestrator was destroyed, so this
  // stands for a call made after closing.
  std::weak_ptr<Orchestrator> gone;
  auto refused = role_set_handle(gone, "ana", "t1", "role.set", Json::object({{"instructions", "x"}}), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tool error: the orchestrator is gone");
}

// The recorded agents.message call is enough to close the gate, whatever its outcome was, because
// every call of the task must be a setup call.
TEST_F(RoleSet, RefusedAfterAnotherTool) {
  agent("bob", {});
  auto ana = agent("ana", {calls("agents.message", Json::object({{"to", "bob"}, {"text", "hi"}})),
                           calls("role.set", Json::object({{"instructions", "You edit."}}), "c2")});
  ask("t1", "ana");
  auto results = tool_results(*ana);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1].find("Set your role only from the person's own message, before reading anything else."),
            std::string::npos)
      << results[1];
  EXPECT_EQ(standing(), "");
}

// The running turn keeps its prompt; the next one carries the role.
TEST_F(RoleSet, TheNextTurnCarriesTheRole) {
  // The first two replies serve the first request, the tool call and then the closing words; the
  // third is left for the second request.
  auto ana = agent("ana", {calls("role.set", Json::object({{"instructions", " You are our copy editor. "}})),
                           says("I will."), says("Checked.")});
  // Followed from here: making the agent for the test spawns it too.
  auto feed = orch_->events().subscribe();
  ask("t1", "ana");
  auto first = ana->requests();
  // The second model request of this turn is made after the role was stored, so it is the one that
  // proves the running prompt stays unchanged.
  ASSERT_GE(first.size(), 2u);
  for (const auto& request : first) EXPECT_EQ(request.system.find("The person set your role:"), std::string::npos);
  int spawned = 0;
  for (const auto& e : drain(feed)) {
    if (auto* s = std::get_if<ev::AgentSpawned>(&e.kind)) spawned += s->agent == "ana";
  }
  // One change must announce the agent exactly once.
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(orch_->agents().get("ana")->updated_ms, clock_.now->load());

  ask("t2", "ana");
  auto all = ana->requests();
  ASSERT_GT(all.size(), first.size());
  // The mock's requests accumulate over both turns, so the index first.size() is the first request
  // of the second turn.
  const auto& next = all[first.size()].system;
  const std::string tail = "The person set your role:\nYou are our copy editor.";
  EXPECT_NE(next.find(tail), std::string::npos) << next;
}

TEST_F(RoleSet, StandingInstructionsForAnAgentThatIsGone) {
  auto kept = set_standing_instructions(*orch_, "nobody", "x");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().full_text(), "no agent named `nobody`");
  auto record = agent_of("ana");
  add_agent(*orch_, record);
  // There are no blanks to trim here, so the text is one over the limit. This layer checks the
  // length itself, in its own words, apart from the tool's input check.
  auto long_text = set_standing_instructions(*orch_, "ana", std::string(4001, 'x'));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().full_text(), "the role is at most 4000 characters");
}

}  // namespace
}  // namespace qiv::orchestrate

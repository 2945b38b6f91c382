/*
 * Covers reference parsing and titles on plain records, then lookups that need an orchestrator and
 * a store. The fixture registers agent "ann" with session "main", and the tests add the tasks and
 * stored conversations they need. Several results depend on what is absent, such as an
 * unregistered owner, an unknown task id or a chat not yet stored.
 */
#include "qiv/orchestrate/state/general_threads.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

TEST(AgentReferences, Parse) {
  struct Case {
    std::string model;
    std::optional<AgentReference> want;
  };
  // The two malformed references fail for different reasons, one for having nothing after the
  // prefix and one for an empty name. "mock:m" lacks the prefix altogether.
  for (const auto& c : {Case{"agent:", std::nullopt}, Case{"agent::x", std::nullopt}, Case{"mock:m", std::nullopt},
                        Case{"agent:claude:", AgentReference{"claude", std::nullopt}},
                        Case{"agent:claude", AgentReference{"claude", std::nullopt}},
                        Case{"agent:codex:o3:high", AgentReference{"codex", std::string("o3:high")}}})
    EXPECT_EQ(parse_agent_reference(c.model), c.want) << c.model;

  auto agent = agent_of("ann");
  EXPECT_TRUE(refuse_agent_program(agent));
  agent.spec.model = "agent:claude";
  EXPECT_EQ(refuse_agent_program(agent).error().message, "ann runs on an agent program, one conversation");
}

TEST(ThreadTitles, FirstTaskOfEachConversationNamesIt) {
  auto agent = agent_of("ann");
  agent.session = "main";
  auto first = task_of("t1", "ann");
  first.thread = "th1";
  // One character over the limit, so the title is cut to 60 and gets an ellipsis.
  first.objective = std::string(61, 'x');
  auto later = task_of("t2", "ann");
  later.thread = "th1";
  // Shares "th1" with the first task and comes after it, so its objective must not replace the
  // title.
  later.objective = "ignored";
  auto exact = task_of("t3", "ann");
  exact.thread = "th2";
  // Exactly at the limit, so no ellipsis. The carriage return must go as well, or the line would
  // count 61 characters.
  exact.objective = std::string(60, 'y') + "\r\nsecond line";
  auto blank = task_of("t4", "ann");
  blank.thread = "th3";
  blank.objective = "   ";
  auto chat = task_of("t5", "ann");
  // Having a conversation and no thread, this task titles the agent's session "main"; "c9" doesn't
  // become a key.
  chat.conversation = "c9";
  chat.objective = "  Talk about the plan \nmore";
  std::vector<TaskRecord> tasks{first, later, exact, blank, chat};
  auto titles = agent_thread_titles(agent, tasks);
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"th1", std::string(60, 'x') + "\u2026"},
                                                        {"th2", std::string(60, 'y')},
                                                        {"main", "Talk about the plan"}}));
}

class Threads : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    auto agent = agent_of("ann");
    agent.session = "main";
    add_agent(*orch_, agent);
  }
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(Threads, ConversationsSideThreadsAndLaneSuffixes) {
  auto side = task_of("side", "ann");
  side.thread = "th1";
  auto in_main = task_of("in-main", "ann");
  in_main.thread = "main";
  auto with_conversation = task_of("conv", "ann");
  with_conversation.thread = "th2";
  with_conversation.conversation = "c1";
  // Its owner "bob" isn't registered, so there is no session to compare with and "th3" counts as a
  // side thread.
  auto orphan = task_of("orphan", "bob");
  orphan.thread = "th3";
  for (auto& t : {side, in_main, with_conversation, orphan}) add_task(*orch_, t);

  EXPECT_EQ(task_side_thread(*orch_, "side"), "th1");
  EXPECT_EQ(task_side_thread(*orch_, "in-main"), std::nullopt);
  EXPECT_EQ(task_side_thread(*orch_, "conv"), std::nullopt);
  EXPECT_EQ(task_side_thread(*orch_, "missing"), std::nullopt);
  EXPECT_EQ(task_side_thread(*orch_, "orphan"), "th3");
  EXPECT_EQ(main_lane_key("p1", "ann"), "p1/ann");
  EXPECT_EQ(thread_lane_key("p1", "ann", "th1"), "p1/ann/thread/th1");
}

TEST_F(Threads, AgentStateFollowsItsRunningTasks) {
  struct Case {
    std::vector<TaskState> running;
    AgentState from;
    bool wake;
    AgentState want;
  };
  // A running task outweighs a waiting one, and finished tasks leave the agent idle. A suspended
  // agent changes state only with `wake`, while a terminated one stays so even then.
  const std::vector<Case> cases = {
      {{TaskState::waiting, TaskState::waiting}, AgentState::idle, false, AgentState::waiting},
      {{TaskState::waiting, TaskState::running}, AgentState::idle, false, AgentState::running},
      {{TaskState::done}, AgentState::running, false, AgentState::idle},
      {{TaskState::running}, AgentState::suspended, false, AgentState::suspended},
      {{TaskState::running}, AgentState::suspended, true, AgentState::running},
      {{TaskState::running}, AgentState::terminated, true, AgentState::terminated},
  };
  // The cases share one orchestrator, so the counter keeps agent names and task ids distinct.
  int n = 0;
  for (const auto& c : cases) {
    auto agent = agent_of("a" + std::to_string(n), c.from);
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      auto id = "t" + std::to_string(n) + "-" + std::to_string(i);
      add_task(*orch_, task_of(id, agent.name, c.running[i]));
      agent.running.push_back(id);
    }
    // An id with no task behind it must not affect the state that is worked out.
    agent.running.push_back("unknown");
    add_agent(*orch_, agent);
    orch_->agents().recompute_state(agent.name, c.wake);
    EXPECT_EQ(orch_->agents().state_of(agent.name), c.want) << n;
    ++n;
  }
}

TEST_F(Threads, ExecutionModes) {
  SessionRecord chat = SessionRecord::make("chat-1", "p1", CarryPolicy{}, std::nullopt);
  // Plan differs from the manual fallback, so a result of plan shows that the chat's mode was
  // really used.
  chat.execution_mode = ExecutionMode::plan;
  auto agent = agent_of("ann");
  agent.session = "main";

  auto person = task_of("p", "ann");
  person.person = true;
  EXPECT_EQ(task_execution_mode(*orch_, person, agent, chat), ExecutionMode::plan);

  auto program = agent;
  program.spec.model = "agent:claude";
  EXPECT_EQ(task_execution_mode(*orch_, person, program, chat), ExecutionMode::manual);

  auto delegated = task_of("d", "ann");
  // Work handed over by another agent isn't external, so it ignores the chat passed in.
  delegated.origin = AgentOrigin{.agent = "bob", .task = "t0"};
  EXPECT_EQ(task_execution_mode(*orch_, delegated, agent, chat), ExecutionMode::manual);

  // Background work handed off by the chat takes the chat's mode; a chat
  // that cannot be read leaves it asking.
  add_task(*orch_, person);
  auto later = task_of("l", "ann");
  later.later = true;
  // Task "p" has no thread, so its conversation is ann's session "main". That equals `report_to`,
  // which makes this work handed off by the chat.
  later.work = "p";
  later.report_to = "main";
  EXPECT_EQ(task_execution_mode(*orch_, later, agent, chat), ExecutionMode::manual);  // no such chat
  auto stored = SessionRecord::make("main", "p1", CarryPolicy{}, std::nullopt);
  stored.execution_mode = ExecutionMode::plan;
  // At revision 0 the stored plan mode would be read back as auto, and the check below would fail.
  stored.execution_mode_revision = 2;
  ASSERT_TRUE(store::store_session_put(*store_, "main", "p1", *stored.write_json()));
  EXPECT_EQ(task_execution_mode(*orch_, later, agent, chat), ExecutionMode::plan);
  // No longer the conversation of task "p", so the answer is manual before the store is consulted.
  later.report_to = "elsewhere";
  EXPECT_EQ(task_execution_mode(*orch_, later, agent, chat), ExecutionMode::manual);
}

TEST_F(Threads, PrefixLookupAndResultConversation) {
  for (auto id : {"abc-1", "abc-2", "xyz-1"}) {
    auto s = SessionRecord::make(id, "p1", CarryPolicy{}, std::nullopt);
    s.execution_mode = ExecutionMode::plan;  // revision 0: read as auto
    ASSERT_TRUE(store::store_session_put(*store_, id, "p1", *s.write_json()));
  }
  auto ambiguous = store_find_session_by_prefix(*store_, "abc");
  ASSERT_TRUE(ambiguous);
  // Two ids start with "abc", so the lookup succeeds but holds no session.
  EXPECT_FALSE(*ambiguous);
  auto one = store_find_session_by_prefix(*store_, "xyz");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->execution_mode, ExecutionMode::auto_);

  EXPECT_TRUE(check_result_conversation(*orch_, "xyz-1"));
  // An id that isn't stored gets the refusal, not a store error.
  EXPECT_EQ(check_result_conversation(*orch_, "nope").error().message,
            "the schedule's result conversation is unavailable in this project");
  EXPECT_EQ(require_turn_chat(std::nullopt).error().message, "this turn has no chat");
}

}  // namespace
}  // namespace qiv::orchestrate

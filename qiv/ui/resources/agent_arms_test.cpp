// The agent control and settings arms on a real orchestrator.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using orchestrate::AgentState;

// Runs agent operations against a host that has an orchestrator. Agents come about in two ways:
// spawn() goes through the real spawn_agent and leaves an agent with no turn running, while busy()
// writes the agent and task records directly, so that an agent is in the middle of a turn without
// a model having to run.
class AgentArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
  }

  CallResult agent_op(K kind, Json input) { return run(ref(ResourceKind::project), kind, std::move(input)); }

  void spawn(const std::string& name) {
    orchestrate::AgentSpec spec;
    spec.name = name;
    spec.role = "writes notes";
    auto made = orchestrate::spawn_agent(*orch, spec);
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // fails at its next use of the agent.
    ASSERT_TRUE(made) << made.error().full_text();
  }

  // Meant for agents already added: value() throws for a name the orchestrator does not know.
  AgentState state_of(const std::string& name) { return orch->agents().get(name).value().state; }

  // An agent inside a turn that takes messages now.
  std::shared_ptr<runtime::harness::SteerQueue> busy(const std::string& name) {
    auto agent = orchestrate::testing::agent_of(name, AgentState::running);
    agent.project = agent.scope = project.id;
    // The agent and its task must name each other. For `live` the id is `run-live`: it stands in
    // the agent's running list and as its current task, the task is added under it, and the
    // steering queue is set under it too.
    agent.running = {"run-" + name};
    agent.current_task = agent.running[0];
    orchestrate::testing::add_agent(*orch, agent);
    auto task = orchestrate::testing::task_of("run-" + name, name, orchestrate::TaskState::running);
    task.project = project.id;
    orchestrate::testing::add_task(*orch, task);
    auto queue = std::make_shared<runtime::harness::SteerQueue>();
    // This queue is what lets a message reach the turn. Agents made by spawn() have none here, and
    // messages to them answer `delivered` false.
    orch->tasks().set_steering("run-" + name, queue);
    return queue;
  }
};

TEST_F(AgentArmsTest, SuspendResumeAndTerminateReadBackAndAnEndedAgentTakesNoNewConversation) {
  spawn("a");
  EXPECT_EQ(outcome(agent_op(K::suspend_agent, Json{{"agent", "a"}})), "ok {}");
  EXPECT_EQ(state_of("a"), AgentState::suspended);
  EXPECT_EQ(outcome(agent_op(K::resume_agent, Json{{"agent", "a"}})), "ok {}");
  // With no task to go back to, the resumed agent is idle rather than running.
  EXPECT_EQ(state_of("a"), AgentState::idle);
  EXPECT_EQ(outcome(agent_op(K::terminate_agent, Json{{"agent", "a"}})), "ok {}");
  EXPECT_EQ(state_of("a"), AgentState::terminated);

  // Termination is final: from here on a new conversation and a suspension are refused in the same
  // words.
  EXPECT_EQ(outcome(agent_op(K::agent_conversation_start, Json{{"agent", "a"}})), "agent `a` is terminated");
  EXPECT_EQ(outcome(agent_op(K::suspend_agent, Json{{"agent", "a"}})), "agent `a` is terminated");
  EXPECT_EQ(outcome(agent_op(K::suspend_agent, Json{{"agent", "x"}})), "no agent named `x`");
  // A null input reads as one without fields, so the agent's name is empty and the refusal shows
  // nothing between its backticks.
  EXPECT_EQ(outcome(agent_op(K::resume_agent, nullptr)), "no agent named ``");
  // Under the orchestrator's kinds: a missing agent is not found, an ended one refused.
  EXPECT_THAT(agent_op(K::suspend_agent, Json{{"agent", "x"}}), qiv::testing::FailsWith(UiErrorKind::NotFound));
  EXPECT_THAT(agent_op(K::suspend_agent, Json{{"agent", "a"}}), qiv::testing::FailsWith(UiErrorKind::Refused));
}

TEST_F(AgentArmsTest, MessageInputsAreCheckedBeforeAnythingIsSent) {
  spawn("a");
  // Exactly the limit; the second case adds one more `c`, which makes 8,193 bytes and is refused.
  const std::string at_limit(8'192, 'c');
  struct Case {
    const char* what;
    Json input;
    std::string expect;
  };
  // The order matters: the accepted cases fill one inbox in turn, and the checks after the loop go
  // by position. Adding an accepted case before the one with the brief shifts those positions.
  const Case cases[] = {
      {"context at the limit", Json{{"agent", "a"}, {"text", "hi"}, {"context", at_limit}}, "ok {\"delivered\":false}"},
      {"context over it", Json{{"agent", "a"}, {"text", "hi"}, {"context", at_limit + "c"}},
       "message context exceeds its size limit"},
      {"null context", Json{{"agent", "a"}, {"text", "hi"}, {"context", nullptr}}, "message context must be text"},
      {"number context", Json{{"agent", "a"}, {"text", "hi"}, {"context", 3}}, "message context must be text"},
      {"blanks alone", Json{{"agent", "a"}, {"text", " \n\t "}}, "a message needs text"},
      {"no text at all", Json{{"agent", "a"}}, "a message needs text"},
      {"blanks with context", Json{{"agent", "a"}, {"text", "  "}, {"context", "the brief"}},
       "ok {\"delivered\":false}"},
      {"thread of 129 bytes", Json{{"agent", "a"}, {"text", "hi"}, {"thread", std::string(129, 't')}},
       "a conversation is named by its id"},
      {"empty thread", Json{{"agent", "a"}, {"text", "hi"}, {"thread", ""}}, "a conversation is named by its id"},
      {"number thread", Json{{"agent", "a"}, {"text", "hi"}, {"thread", 7}}, "a conversation is named by its id"},
      {"null thread", Json{{"agent", "a"}, {"text", "hi"}, {"thread", nullptr}}, "ok {\"delivered\":false}"},
      {"unknown agent", Json{{"agent", "x"}, {"text", "hi"}}, "no agent named `x`"},
  };
  // How many messages the inbox of `a` should hold by now. `delivered` false says only that no
  // running turn took the message; it still lands in the inbox. So the size must grow by one after
  // each "ok" case and stay the same after each refusal, which shows that a refused input sent
  // nothing.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(agent_op(K::message_agent, c.input)), c.expect);
    if (c.expect.starts_with("ok")) ++sent;
    const auto inbox = orch->agents().get("a").value().inbox;
    ASSERT_EQ(inbox.size(), sent);
  }
  const auto inbox = orch->agents().get("a").value().inbox;
  // The sender is set by the arm, not read from the input.
  EXPECT_EQ(inbox[0].from, "user");
  EXPECT_EQ(inbox[0].context, at_limit);
  // The second accepted message is the blank text with a context; the null thread's message comes
  // third.
  EXPECT_EQ(inbox[1].context, "the brief");
}

TEST_F(AgentArmsTest, AMessageReachesTheRunningTurnOfALiveAgent) {
  auto queue = busy("live");
  EXPECT_EQ(outcome(agent_op(K::message_agent, Json{{"agent", "live"}, {"text", "look here"}, {"context", "ctx"}})),
            "ok {\"delivered\":true}");
  // Taking from the queue shows what the running turn would receive: the text with its sender put
  // in front, and the context kept apart from it.
  const auto taken = queue->take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], (runtime::harness::SteerMessage{"Message from user: look here", "ctx"}));
}

TEST_F(AgentArmsTest, ConversationsStartAndListNewestFirstWithTheAgentsOwnMarked) {
  spawn("a");
  auto first = agent_op(K::agent_conversation_start, Json{{"agent", "a"}});
  ASSERT_TRUE(first) << first.error();
  auto second = agent_op(K::agent_conversation_start, Json{{"agent", "a"}});
  ASSERT_TRUE(second) << second.error();
  const auto one = (*first)["conversation"].get<std::string>();
  const auto two = (*second)["conversation"].get<std::string>();
  // Starting twice must not hand back the conversation already open.
  EXPECT_NE(one, two);
  EXPECT_EQ(outcome(agent_op(K::agent_conversation_start, Json{{"agent", "b"}})), "no agent named `b`");

  // Three ways to ask for one list: with no project or an empty one the orchestrator answers, with
  // the project's id the store does. Both routes must give the same rows in the same order.
  for (const Json& input : {Json{{"agent", "a"}}, Json{{"agent", "a"}, {"project", ""}},
                            Json{{"agent", "a"}, {"project", project.id}}}) {
    SCOPED_TRACE(print_json(input));
    auto listed = agent_op(K::agent_conversations, input);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const Json& thread : *listed) {
      // The exact count makes the test fail when a thread's record gains or loses a field, even
      // one that is not compared here.
      ASSERT_EQ(thread.size(), 7u);
      // A conversation started by hand does not become the agent's own, and no task runs in it
      // yet.
      EXPECT_EQ(thread["default"], false);
      EXPECT_EQ(thread["running"], nullptr);
      ids.push_back(thread["id"].get<std::string>());
    }
    // `two` was started last and must come first.
    EXPECT_EQ(ids, (std::vector<std::string>{two, one}));
  }
  // An unknown project is refused by name rather than answered with an empty list.
  EXPECT_EQ(outcome(agent_op(K::agent_conversations, Json{{"agent", "a"}, {"project", "elsewhere"}})),
            "there is no project `elsewhere` here");
}

TEST_F(AgentArmsTest, EachConversationNamesTheUnfinishedTaskThatRunsInItAndWhetherItAsks) {
  // Writes a conversation straight into the store, where the listing looks up its title.
  const auto stored = [&](const std::string& id, const std::string& title) {
    SessionRecord session = SessionRecord::make(id, project.id, CarryPolicy{}, std::nullopt);
    session.title = title;
    ASSERT_TRUE(store::store_session_put(*store, id, project.id, session.write_json().value()));
  };
  stored("s-main", "");
  stored("s-side", "Side talk");
  auto agent = orchestrate::testing::agent_of("scout", AgentState::running);
  agent.project = agent.scope = project.id;
  // Makes `s-main` the agent's own conversation. The test gives `t-main` no thread, and the
  // listing places it here, which the checks below rely on.
  agent.session = "s-main";
  orchestrate::testing::add_agent(*orch, agent);
  auto main_task = orchestrate::testing::task_of("t-main", "scout", orchestrate::TaskState::running);
  main_task.project = project.id;
  orchestrate::testing::add_task(*orch, main_task);
  auto side_task = orchestrate::testing::task_of("t-side", "scout", orchestrate::TaskState::waiting);
  // A waiting task is not finished, so it still counts as the one running in its conversation; the
  // question set on it is what makes `asking` true.
  side_task.project = project.id;
  side_task.thread = "s-side";
  side_task.question = orchestrate::Question{};
  side_task.created_ms = 2000;
  orchestrate::testing::add_task(*orch, side_task);
  // A finished task whose conversation is not stored adds no row, which is why three tasks give
  // only two entries.
  auto done_task = orchestrate::testing::task_of("t-old", "scout", orchestrate::TaskState::done);
  done_task.project = project.id;
  done_task.thread = "s-gone";  // its conversation is no longer stored
  orchestrate::testing::add_task(*orch, done_task);

  auto listed = agent_op(K::agent_conversations, Json{{"agent", "scout"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  for (const Json& thread : *listed) {
    // Tells the two rows apart by id, so the checks hold in whatever order they are listed.
    const bool own = thread["id"] == "s-main";
    EXPECT_EQ(thread["default"], own);
    EXPECT_EQ(thread["running"], own ? "t-main" : "t-side");
    EXPECT_EQ(thread["asking"], !own);
    // Without a title of its own a conversation takes its first task's objective.
    EXPECT_EQ(thread["title"], own ? "do t-main" : "Side talk");
  }
  EXPECT_EQ(outcome(agent_op(K::agent_conversations, Json{{"agent", "nobody"}})), "no agent named `nobody`");
}

TEST_F(AgentArmsTest, AnAgentOnAnAgentProgramKeepsOneConversation) {
  auto agent = orchestrate::testing::agent_of("prog");
  agent.project = agent.scope = project.id;
  // A model written with the `agent:` prefix is what puts this agent on an agent program.
  agent.spec.model = "agent:helper";
  orchestrate::testing::add_agent(*orch, agent);
  EXPECT_EQ(outcome(agent_op(K::agent_conversation_start, Json{{"agent", "prog"}})),
            "prog runs on an agent program, one conversation");
  // The project's one stored conversation is the host's own chat.
  auto stored = store::store_session_list(*store, project.id);
  ASSERT_TRUE(stored);
  // The refusal must leave nothing behind: a conversation stored before it was refused would make
  // this two.
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front()["id"], session.id);
}

TEST_F(AgentArmsTest, ProfilesWithOnlyTheBuiltInOneAnswerOneEntry) {
  auto listed = agent_op(K::profiles, nullptr);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->back()["name"], "coordinator");
  // Only the name and the summary go to the page; a further field of a profile would show up here.
  EXPECT_EQ(listed->back().size(), 2u);
  // Compared with the orchestrator's own description, so rewording the built-in profile does not
  // break the test.
  EXPECT_EQ(listed->back()["summary"], orch->profiles().back().description);
}

// The same fixture with a host opened without an orchestrator, as in an app that runs a single
// agent.
class SingleAgentArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
  }
};

TEST_F(SingleAgentArmsTest, EveryAgentCommandNeedsAnOrchestrator) {
  // The orchestrator is looked up before the agent or the text is read, so one shared input serves
  // all four kinds and each gets the same refusal. Tools and models would not fit in this list,
  // since they are answered before that lookup.
  for (K kind : {K::suspend_agent, K::message_agent, K::agent_conversation_start, K::profiles}) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::project), kind, Json{{"agent", "a"}, {"text", "hi"}})),
              "this app runs a single agent")
        << operation_name(kind);
  }
}

}  // namespace
}  // namespace qiv::ui

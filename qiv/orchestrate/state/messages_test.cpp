// Messages between agents: into a running turn or into the inbox, within
// their limits, stored as edges and announced.
#include "qiv/orchestrate/state/messages.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::FakeSteering;
using testing::json;
using testing::OrchFixture;
using testing::task_of;

// Checks deliver_message end to end against a fake or real steering queue, the project store and
// the event feed. Each test puts a receiver into the state, sends it messages, then compares the
// places a message can leave a trace: the running turn's queue, the receiver's inbox, the stored
// edge, the in-memory edge list and the announced event. A message lands in the queue or in the
// inbox, not both, and either way leaves one edge and one event. A refused message leaves none of
// these.
class AgentMessages : public OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    ASSERT_TRUE(orch_);
    // The sender must be present in the state: deliver_message treats a caller as a fellow agent
    // only when its name is among the agents, so the single-task rule could not apply to `lead`
    // without this.
    add_agent(*orch_, agent_of("lead"));
  }

  // An agent inside the turn of one task; `task_thread` is the thread the
  // task runs on, `session` the agent's own conversation.
  std::shared_ptr<FakeSteering> busy_agent(std::string name, std::optional<std::string> task_thread,
                                           std::optional<std::string> session = "s-main") {
    auto agent = agent_of(name, AgentState::running);
    agent.session = session;
    // deliver_message finds turns by walking `running` and looking up each id among the tasks, so
    // this id has to match the task added below.
    agent.running = {"run-" + name};
    agent.current_task = agent.running[0];
    add_agent(*orch_, agent);
    auto task = task_of("run-" + name, name, TaskState::running);
    // No thread, or one equal to `session`, places the turn in the main conversation; with
    // `s-main` as session, `th-7` is a separate conversation.
    task.thread = std::move(task_thread);
    add_task(*orch_, task);
    auto steering = std::make_shared<FakeSteering>();
    // A running task without a steering inbox is skipped, and the message would go to the agent's
    // inbox instead.
    StateAccess::state(*orch_)->tasks.at("run-" + name).steering = steering;
    return steering;
  }

  // Reads the edges back from project `p1`. A failed read is recorded as a test failure before the
  // empty list is returned, so it cannot pass for "nothing stored".
  std::vector<Json> stored_edges() {
    auto rows = store::store_record_list(*store_, kMessageEdgeKind, "p1");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Json>{};
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(AgentMessages, WhereAMessageGoes) {
  struct Case {
    const char* what;
    CallerIdentity caller;
    std::optional<std::string> task_thread;  // the receiver's running task
    std::optional<std::string> thread;       // asked for by the caller
    bool delivered;
    // The thread expected in the event and, for a queued message, in the mail too. It is none for
    // the main conversation, even if the caller named the agent's session.
    std::optional<std::string> event_thread;
  };
  // The fourth and eighth cases differ only in the thread asked for. With none, no turn matches
  // the main conversation, and `lead` falls back to the one running task on `th-7`. With `s-main`,
  // the target also becomes none, but the fallback looks at the thread as the caller gave it, so
  // the message is queued.
  const Case cases[] = {
      {"a turn on the main conversation takes a person's message", CallerIdentity::person(), std::nullopt, std::nullopt,
       true, std::nullopt},
      {"a turn on the agent's own session counts as the main one", CallerIdentity::person(), "s-main", std::nullopt,
       true, std::nullopt},
      {"a person's message does not reach a turn on another thread", CallerIdentity::person(), "th-7", std::nullopt,
       false, std::nullopt},
      {"an agent's message reaches the one turn on another thread", CallerIdentity::agent("lead", "t-lead"), "th-7",
       std::nullopt, true, "th-7"},
      {"a message for that thread reaches its turn", CallerIdentity::person(), "th-7", "th-7", true, "th-7"},
      {"a message for another thread is kept for it", CallerIdentity::person(), "th-7", "th-8", false, "th-8"},
      {"naming the agent's session is the main conversation", CallerIdentity::person(), std::nullopt, "s-main", true,
       std::nullopt},
      {"naming the session still rules out the single-task rule", CallerIdentity::agent("lead", "t-lead"), "th-7",
       "s-main", false, std::nullopt},
      {"an agent that is no agent of the project is no fellow", CallerIdentity::agent("ghost", "t-x"), "th-7",
       std::nullopt, false, std::nullopt},
  };
  // Each case gets a receiver of its own, `scout0`, `scout1` and so on, so mail and running tasks
  // from one case do not affect the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "scout" + std::to_string(n++);
    auto steering = busy_agent(name, c.task_thread);
    auto feed = orch_->events().subscribe();

    auto delivered = orch_->agents().deliver_message(c.caller, name, "look at the logs", "ctx", c.thread);
    ASSERT_TRUE(delivered) << delivered.error().message;
    EXPECT_EQ(*delivered, c.delivered);

    // Copied out, because the state handle lasts only for this expression.
    const auto inbox = StateAccess::state(*orch_)->agents.at(name).record.inbox;
    if (c.delivered) {
      ASSERT_EQ(steering->pushed().size(), 1u);
      EXPECT_EQ(steering->pushed()[0].first, "Message from " + c.caller.name + ": look at the logs");
      EXPECT_EQ(steering->pushed()[0].second, "ctx");
      EXPECT_TRUE(inbox.empty());
    } else {
      EXPECT_TRUE(steering->pushed().empty());
      ASSERT_EQ(inbox.size(), 1u);
      EXPECT_EQ(inbox[0].from, c.caller.name);
      EXPECT_EQ(inbox[0].text, "look at the logs");
      EXPECT_EQ(inbox[0].context, "ctx");
      EXPECT_EQ(inbox[0].task, c.caller.task);
      EXPECT_EQ(inbox[0].thread, c.event_thread);
    }
    auto events = testing::drain(feed);
    ASSERT_EQ(events.size(), 1u);
    const auto& message = std::get<ev::Message>(events[0].kind);
    EXPECT_EQ(message.delivered, c.delivered);
    EXPECT_EQ(message.thread, c.event_thread);
    EXPECT_EQ(message.from, c.caller.name);
    EXPECT_EQ(message.task, c.caller.task);
  }
}

TEST_F(AgentMessages, AQueuedMessageIsStoredWithTheAgentAsAnEdgeAndAnnounced) {
  add_agent(*orch_, agent_of("scout"));
  auto feed = orch_->events().subscribe();
  auto delivered =
      orch_->agents().deliver_message(CallerIdentity::agent("lead", "t-lead"), "scout", "  hello  ", "", std::nullopt);
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(*delivered);

  auto stored = stored_agent("p1", "scout");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->inbox.size(), 1u);
  // The mail keeps the surrounding spaces, as the agent is to get the text as it was sent; only
  // the edge and the event carry the trimmed `hello`.
  EXPECT_EQ(stored->inbox[0], (Mail{"lead", "  hello  ", "", "t-lead", clock_.now->load(), std::nullopt, false}));

  auto edges = stored_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(print_json(edges[0]),
            R"({"from":"lead","to":"scout","task":"t-lead","at_ms":1700000000000,"text":"hello"})");
  // The id is not part of the edge's JSON, so it is read straight from the database.
  const auto id =
      store::testing::RawDb(store_->root() / "meta.db").scalar("SELECT id FROM records WHERE kind = 'orch_message'");
  EXPECT_TRUE(id.starts_with("1700000000000-")) << id;
  // A UUID has 36 characters; dropping its 4 dashes leaves 32, after 13 digits of time and a dash.
  EXPECT_EQ(id.size(), std::string("1700000000000-").size() + 32) << id;

  EXPECT_EQ(StateAccess::state(*orch_)->messages, (std::vector<MessageEdge>{{"lead", "scout", "t-lead", 1700000000000}}));
  auto events = testing::drain(feed);
  ASSERT_EQ(events.size(), 1u);
  const auto& message = std::get<ev::Message>(events[0].kind);
  EXPECT_EQ(message.text, "hello");
  EXPECT_EQ(message.to, "scout");
}

// A message taken by a turn does not change the agent's record, so deliver_message does not touch
// it. The edge is stored all the same.
TEST_F(AgentMessages, ADeliveredMessageLeavesTheReceiverUnchangedInTheStore) {
  auto steering = busy_agent("scout", std::nullopt);
  const auto before = rec::write_text(*stored_agent("p1", "scout"));
  auto delivered = orch_->agents().deliver_message(CallerIdentity::person(), "scout", "hi", "", std::nullopt);
  ASSERT_TRUE(delivered && *delivered);
  EXPECT_EQ(rec::write_text(*stored_agent("p1", "scout")), before);
  EXPECT_EQ(stored_edges().size(), 1u);
}

// The turn's own steering queue is the inbox the orchestrator pushes into:
// one set of limits, one refusal text.
TEST_F(AgentMessages, ARunningTurnsSteeringQueueTakesTheMessage) {
  busy_agent("scout", std::nullopt);
  auto queue = std::make_shared<runtime::harness::SteerQueue>();
  // Replaces the fake that busy_agent installed.
  StateAccess::state(*orch_)->tasks.at("run-scout").steering = queue;
  auto delivered = orch_->agents().deliver_message(CallerIdentity::person(), "scout", "hi", "ctx", std::nullopt);
  ASSERT_TRUE(delivered && *delivered);
  EXPECT_EQ(queue->take(), (std::vector<runtime::harness::SteerMessage>{{"Message from user: hi", "ctx"}}));
  // Taking the message frees its 3 bytes of context, which would otherwise still count toward the
  // receiver's pending limit.
  EXPECT_EQ(queue->pending_context_bytes(), 0u);
}

TEST_F(AgentMessages, StoredAndAnnouncedTextsAreScrubbedAndCut) {
  add_agent(*orch_, agent_of("scout"));
  auto feed = orch_->events().subscribe();
  const std::string long_text(1200, 'x');
  ASSERT_TRUE(orch_->agents().deliver_message(CallerIdentity::person(), "scout", long_text, "", std::nullopt));
  ASSERT_TRUE(orch_->agents().deliver_message(CallerIdentity::person(), "scout", "use API_TOKEN=abc123def456 here", "",
                                           std::nullopt));

  // The mark comes on top of the 1000 characters kept, so the 1200 sent end up as 1000 and the
  // mark.
  const std::string cut = std::string(1000, 'x') + "…";
  auto events = testing::drain(feed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ev::Message>(events[0].kind).text, cut);
  const auto scrubbed = std::get<ev::Message>(events[1].kind).text;
  EXPECT_EQ(scrubbed.find("abc123def456"), std::string::npos) << scrubbed;
  EXPECT_NE(scrubbed.find(qiv::kRedacted), std::string::npos) << scrubbed;

  auto edges = stored_edges();
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0]["text"], cut);
  EXPECT_EQ(edges[1]["text"], scrubbed);
  // The inbox keeps the text as given.
  EXPECT_EQ(StateAccess::state(*orch_)->agents.at("scout").record.inbox[0].text, long_text);
}

TEST_F(AgentMessages, RefusalsChangeNothing) {
  add_agent(*orch_, agent_of("gone", AgentState::terminated));
  auto full = agent_of("full");
  // 65000 bytes already waiting leave room for 536 more under the limit of 65536, so the 600 sent
  // below are too many.
  full.inbox.push_back(Mail{"lead", "old", std::string(65000, 'c'), std::nullopt, 1, std::nullopt, false});
  add_agent(*orch_, full);
  auto steering = busy_agent("busy", std::nullopt);
  // This refusal comes from the turn's inbox after deliver_message's own checks have passed, and
  // its text must reach the caller unchanged.
  steering->refuse_with("Message context exceeds the pending context limit");

  struct Case {
    const char* receiver;
    std::string text;
    std::size_t context;
    const char* error;
  };
  // Each case stops at a different check. The first two fail before the receiver is looked up;
  // 8193 is one byte over what a single message may carry.
  const Case cases[] = {
      {"lead", " \n\t ", 0, "an empty message"},
      {"lead", "hi", 8193, "message context exceeds its size limit"},
      {"nobody", "hi", 0, "no agent named `nobody`"},
      {"gone", "hi", 0, "agent `gone` is terminated"},
      {"full", "hi", 600, "pending message context is full"},
      {"busy", "hi", 0, "Message context exceeds the pending context limit"},
  };
  for (const auto& c : cases) {
    auto feed = orch_->events().subscribe();
    auto result = orch_->agents().deliver_message(CallerIdentity::person(), c.receiver, c.text,
                                               std::string(c.context, 'c'), std::nullopt);
    ASSERT_FALSE(result) << c.receiver;
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_TRUE(testing::drain(feed).empty()) << c.receiver;
  }
  // Still just the mail put there above.
  EXPECT_EQ(StateAccess::state(*orch_)->agents.at("full").record.inbox.size(), 1u);
  EXPECT_TRUE(StateAccess::state(*orch_)->messages.empty());
  EXPECT_TRUE(stored_edges().empty());
}

// A context that exactly reaches a limit is accepted. Bytes waiting in the inbox and in running
// turns share one limit: 60000 + 5000 + 536 = 65536 passes, one more is refused. The first case
// tests the limit of a single message, 8192, with nothing waiting.
TEST_F(AgentMessages, ContextLimitsAreInclusive) {
  struct Case {
    std::size_t waiting_in_inbox;
    std::size_t waiting_in_turn;
    std::size_t context;
    bool accepted;
  };
  const Case cases[] = {
      {0, 0, 8192, true},       {65000, 0, 536, true},     {65000, 0, 537, false},
      {60000, 5000, 536, true}, {60000, 5000, 537, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "a" + std::to_string(n++);
    busy_agent(name, "th-other");  // a turn the person's message does not reach
    {
      // The state handle ends with this block, before deliver_message takes its own.
      auto s = StateAccess::state(*orch_);
      s->agents.at(name).record.inbox.push_back(
          Mail{"lead", "old", std::string(c.waiting_in_inbox, 'c'), std::nullopt, 1, std::nullopt, false});
      // The fake reports this many bytes of context as pending. They count although the turn runs
      // on another thread and will not receive the message.
      s->tasks.at("run-" + name).steering = std::make_shared<FakeSteering>(c.waiting_in_turn);
    }
    auto result =
        orch_->agents().deliver_message(CallerIdentity::person(), name, "hi", std::string(c.context, 'c'), std::nullopt);
    EXPECT_EQ(result.has_value(), c.accepted) << name << (result ? "" : ": " + result.error().message);
  }
}

}  // namespace
}  // namespace qiv::orchestrate

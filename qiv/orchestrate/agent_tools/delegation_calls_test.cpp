// The agents tools that hand work on, called straight without a model: each
// refusal of a delegation in its words, a delegation that does not wait,
// messages between agents, and the schedule tools a task's turn is offered.
#include <gtest/gtest.h>

#include "qiv/orchestrate/agent_tools/chat_tools.hpp"
#include "qiv/orchestrate/agent_tools/project_tools.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/turn_test_support.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// The tools called straight, for the refusals of each step.
class DelegationCalls : public ExecFixture {
 protected:
  // The dispatch hook reports success and starts nothing, so a delegated child stays as it was
  // queued and a test can read it without a model running. The hook has to be in the config before
  // `open`, which takes the config over.
  void SetUp() override {
    ExecFixture::SetUp();
    auto hooks = std::make_shared<OpeningHooks>();
    hooks->dispatch_ready = [](Orchestrator&, const std::string&) -> std::expected<void, OrchError> { return {}; };
    auto c = config();
    c.hooks = hooks;
    auto opened = Orchestrator::open(std::move(c));
    ASSERT_TRUE(opened) << opened.error().full_text();
    orch_ = std::move(*opened);
  }

  // Stores an agent that by default is idle, may delegate to no one, belongs to no group and may
  // not mutate. An entry of `delegates_to` is an agent's name or `*` for everyone.
  void agent(const std::string& name, std::vector<std::string> delegates_to = {}, std::vector<std::string> groups = {},
             bool allow_mutate = false, AgentState state = AgentState::idle) {
    auto record = agent_of(name, state);
    record.spec.delegates_to = std::move(delegates_to);
    record.spec.groups = std::move(groups);
    record.spec.allow_mutate = allow_mutate;
    add_agent(*orch_, record);
  }

  // Folds both outcomes into one text, the dumped JSON of a success or the words of the error, so
  // that a table can compare either with a plain `==`.
  std::string call(const AgentToolConfig& config, std::string_view action, std::string_view input) {
    auto got = agent_tool_call(config, action, Json::parse(input), runtime::CallContext{});
    return got ? got->dump() : got.error().text();
  }

  // Tool configs hold only a weak pointer to this, so a test can reset it to see what a call
  // answers once the orchestrator is gone.
  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(DelegationCalls, EachRefusalOfADelegationInItsWords) {
  agent("ana", {"bob", "cid"});
  agent("bob");
  agent("cid");
  agent("dan", {"*"});
  auto parent = task_of("t0", "bob");
  add_task(*orch_, parent);
  auto child = task_of("t1", "ana");
  // With this link bob's t0 waits for ana's t1, which makes handing t1's work back to bob a
  // circle.
  child.parent = "t0";
  add_task(*orch_, child);
  auto config = project_agent_tool_config(*orch_, "ana", "t1");
  ASSERT_EQ(config.delegate_targets.size(), 2u);
  // dan exists but is not on ana's list, while zoe is no agent at all, so the two refusals differ
  // in words. An objective of two blanks counts as empty. Those three fail on the input; the bob
  // case passes these checks and is refused by `delegate_task`, hence `tool error`.
  const struct {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"to":"dan","objective":"x"})",
       "invalid input for `agents.delegate`: you may not reach `dan`; you may reach: bob, cid"},
      {R"({"to":"zoe","objective":"x"})",
       "invalid input for `agents.delegate`: no agent you can reach is called `zoe`. Agents: bob, cid"},
      {R"({"to":"cid","objective":"  "})", "invalid input for `agents.delegate`: an objective is required"},
      {R"({"to":"bob","objective":"x"})",
       "tool error: bob is already working on t0, which waits for this task; delegating to it would never finish"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(config, "agents.delegate", c.input), c.want) << c.input;

  // A target the caller's spec stopped allowing since the turn began.
  orch_->agents().change("ana", [](AgentRecord& a) { a.spec.delegates_to = {"bob"}; });
  // The config was built earlier and still lists cid, so the name resolves; the refusal comes from
  // `delegate_task`, which goes by ana's present record.
  EXPECT_EQ(call(config, "agents.delegate", R"({"to":"cid","objective":"x"})"), "tool error: ana may not delegate to cid");

  // t0 is the caller's parent, t1 is the caller itself and `nope` does not exist. None has t1 as
  // its parent, so nothing is left to wait for and the call is refused.
  EXPECT_EQ(call(config, "agents.wait", R"({"tasks":["t0","t1","nope"]})"),
            "invalid input for `agents.wait`: name tasks you delegated from this task");
  // Action names are compared exactly: a capital letter or a trailing blank makes another, unknown
  // action.
  EXPECT_EQ(call(config, "agents.Delegate", "{}"), "unknown action: agents.Delegate");
  EXPECT_EQ(call(config, "agents.wait ", "{}"), "unknown action: agents.wait ");
  EXPECT_EQ(call(config, "agents.schedule", "{}"), "unknown action: agents.schedule");
  // An offer that leaves scheduling out is answered just as no offer at all.
  config.schedule_offer = ScheduleOffer{false, true, false};
  EXPECT_EQ(call(config, "agents.schedule", "{}"), "unknown action: agents.schedule");

  // The config does not keep the orchestrator alive. Its absence is noticed before the action is
  // looked at, so even an action that does not exist gets this answer.
  orch_.reset();
  EXPECT_EQ(call(config, "agents.create", "{}"), "tool error: the orchestrator is gone");
  EXPECT_EQ(call(config, "agents.nothing", "{}"), "tool error: the orchestrator is gone");
}

TEST_F(DelegationCalls, ADelegationWithoutWaitAnswersTheQueuedChild) {
  agent("ana", {"bob"});
  agent("bob");
  add_task(*orch_, task_of("t1", "ana"));
  auto config = project_agent_tool_config(*orch_, "ana", "t1");
  // `wait` is the JSON false, so the call returns once the child is stored. `artifacts` is a text
  // where an array is expected, and is passed over without an error.
  auto got = Json::parse(call(config, "agents.delegate", R"({"to":"bob","objective":"x","artifacts":"art:a","wait":false})"));
  ASSERT_TRUE(got.contains("task")) << got.dump();
  EXPECT_EQ(got["agent"], "bob");
  EXPECT_EQ(got["state"], "queued");
  auto stored = stored_task(got["task"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parent, "t1");
  EXPECT_TRUE(stored->inputs.empty()) << "artifacts given as one text are ignored";
  // `agents.wait` picks its tasks by this same check, so the child could be waited for later.
  EXPECT_TRUE(orch_->tasks().has_parent(stored->id, "t1"));
}

TEST_F(DelegationCalls, AMessageGoesToAReachableAgentUnlessItIsAGroupPeerActingWithoutAsking) {
  agent("ana", {"bob"}, {"g"});
  agent("bob");
  // eve and fay are both known to ana only through group `g`; `allow_mutate` is the one difference
  // between them, and it decides who may be messaged.
  agent("eve", {}, {"g"}, true);
  agent("fay", {}, {"g"}, false);
  add_task(*orch_, task_of("t1", "ana"));
  auto config = project_agent_tool_config(*orch_, "ana", "t1");
  // Blanks around a name are dropped. No agent here has a running task, so messages are kept for
  // later. A missing text is read as empty and refused on delivery, after the target was accepted,
  // hence `tool error` and not `invalid input`.
  const struct {
    const char* input;
    std::string want;
  } cases[] = {
      {R"({"to":" bob ","text":"hello"})", R"({"to":"bob","delivered":"kept for its next task"})"},
      {R"({"to":"fay","text":"hello"})", R"({"to":"fay","delivered":"kept for its next task"})"},
      {R"({"to":"eve","text":"hello"})",
       "invalid input for `agents.message`: `eve` acts without asking; use agents.start to ask it for work"},
      {R"({"to":"bob"})", "tool error: an empty message"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(config, "agents.message", c.input), c.want) << c.input;
  // Two cases name bob, but the one without a text left nothing in the inbox.
  ASSERT_EQ(orch_->agents().get("bob").value().inbox.size(), 1u);
  EXPECT_EQ(orch_->agents().get("bob").value().inbox[0].from, "ana");
}

TEST_F(DelegationCalls, OfferedScheduleToolsScheduleForTheChatTheTaskReportsTo) {
  auto c = config();
  // Schedule tools are handed over in the config at `open`, so this test puts an orchestrator of
  // its own in place of the one from `SetUp`.
  c.schedule_tools = agents_schedule_services({});
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened);
  orch_ = std::move(*opened);
  agent("ana");
  add_task(*orch_, task_of("t-quiet", "ana"));
  auto reporting = task_of("t-chat", "ana");
  // `report_to` is all that sets this task apart from `t-quiet`, and it supplies the chat a
  // schedule needs.
  reporting.report_to = "c-1";
  add_task(*orch_, reporting);
  constexpr std::string_view kInput = R"({"objective":"water the plants","to":"ana","every_minutes":120})";

  auto quiet = project_agent_tool_config(*orch_, "ana", "t-quiet");
  quiet.schedule_offer = ScheduleOffer{true, true, false};
  // The offer lets the action through, so this refusal comes from the schedule tool itself, which
  // finds no chat for the task.
  EXPECT_EQ(call(quiet, "agents.schedule", kInput), "invalid input for `agents.schedule`: this turn has no chat");

  auto chat = project_agent_tool_config(*orch_, "ana", "t-chat");
  chat.schedule_offer = ScheduleOffer{true, true, false};
  const std::string answer = call(chat, "agents.schedule", kInput);
  // An error text is not JSON, so it is caught and shown here before the parse.
  ASSERT_TRUE(answer.starts_with("{")) << answer;
  auto made = Json::parse(answer);
  ASSERT_TRUE(made.contains("schedule")) << made.dump();
  auto schedule = orch_->schedules().get(made["schedule"].get<std::string>());
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->task.report_to, "c-1");
  EXPECT_EQ(schedule->agent, "ana");
}

TEST_F(DelegationCalls, DelegateTaskChecksInItsOrder) {
  agent("ana", {"*"});
  agent("bob");
  agent("solo");
  auto t1 = task_of("t1", "ana");
  t1.budget.max_delegations = 2;
  add_task(*orch_, t1);
  // solo has an empty list and is refused whatever the target. ana's `*` covers any name, so
  // `ghost` passes the permission and fails as an unknown agent, and ana herself passes it but
  // already works on t1.
  const struct {
    const char* from;
    const char* task;
    const char* to;
    std::string want;
  } refusals[] = {
      {"nobody", "t1", "bob", "no agent named `nobody`"},
      {"solo", "t1", "bob", "solo may not delegate to bob"},
      {"ana", "t1", "ghost", "no agent named `ghost`"},
      {"ana", "t1", "ana", "ana is already working on t1, which waits for this task; delegating to it would never finish"},
      {"ana", "t-missing", "bob", "no task `t-missing`"},
  };
  for (const auto& r : refusals) {
    TaskSpec spec;
    spec.objective = "x";
    auto got = delegate_task(*orch_, r.from, r.task, r.to, spec);
    ASSERT_FALSE(got) << r.from << " " << r.to;
    EXPECT_EQ(got.error().full_text(), r.want);
  }
  // Subscribed ahead of the delegations, so that their events reach the feed.
  auto feed = orch_->events().subscribe();
  // The budget of 2 is still whole after the refusals above, two of which named ana and t1: both
  // rounds succeed and the next call is the first over the limit.
  for (int i = 0; i < 2; ++i) {
    TaskSpec spec;
    spec.objective = "x";
    EXPECT_TRUE(delegate_task(*orch_, "ana", "t1", "bob", spec));
  }
  TaskSpec spec;
  spec.objective = "x";
  auto third = delegate_task(*orch_, "ana", "t1", "bob", spec);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().full_text(), "the task may delegate 2 times; it has");
  int delegated = 0;
  for (const auto& e : drain(feed)) {
    if (auto* d = std::get_if<ev::Delegated>(&e.kind)) {
      ++delegated;
      EXPECT_EQ(d->from_agent, "ana");
      EXPECT_EQ(d->from_task, "t1");
      EXPECT_EQ(d->to_agent, "bob");
    }
  }
  // The refused third call announces nothing and adds no child, so both counts stay at 2.
  EXPECT_EQ(delegated, 2);
  EXPECT_EQ(orch_->tasks().get("t1").value().children.size(), 2u);
}

}  // namespace
}  // namespace qiv::orchestrate

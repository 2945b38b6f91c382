// The orchestration graph of a real orchestrator whose state the tests set.
#include "qiv/interact/interaction/graph_builder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/booking.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

using orchestrate::Orchestrator;
using orchestrate::AgentRecord;
using orchestrate::TaskRecord;

// Returns the keys in the order the object holds them, so a test can check order as well as
// presence.
std::vector<std::string> builder_keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Writes each edge as "kind from to", with the label at the end only if the edge has one. The
// lines keep the graph's order, so comparing the whole list also checks that order.
std::vector<std::string> edge_lines(const Json& graph) {
  std::vector<std::string> out;
  for (const auto& edge : graph["edges"]) {
    out.push_back(edge["kind"].get<std::string>() + " " + edge["from"].get<std::string>() + " " +
                  edge["to"].get<std::string>() + (edge.contains("label") ? " " + edge["label"].get<std::string>() : ""));
  }
  return out;
}

// Opens a real orchestrator on a store in a temporary directory, with scripted models and a clock
// the test controls. Tests put agents and tasks straight into its state with agent() and task(),
// then read the result through graph() or doing(), which build afresh on each call.
class GraphBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = store::store_open(dir.path() / "store").value();
    Project project = Project::make("p", dir.path().string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // project.
    ASSERT_TRUE(store::store_project_put(*store, project));
    orchestrate::OrchestratorConfig config;
    config.project = project;
    config.store = store;
    config.schedule_tools = orchestrate::testing::agent_schedule_tools();
    config.models = std::make_shared<orchestrate::testing::ScriptedModels>();
    // Reads the fixture's member at each call, so assigning to now moves the orchestrator's time
    // too.
    config.now_ms = [this] { return now; };
    orch = Orchestrator::open(std::move(config)).value();
  }

  void agent(std::string name, std::vector<std::string> delegates = {}, std::optional<std::string> parent = {}) {
    AgentRecord record;
    record.name = name;
    // The name goes into both the record and its spec, which is why it is copied and not moved.
    record.spec.name = name;
    record.spec.delegates_to = std::move(delegates);
    record.spec.parent = std::move(parent);
    orchestrate::testing::add_agent(*orch, std::move(record));
  }

  void task(std::string id, std::string owner, std::uint64_t created_ms,
            const std::function<void(TaskRecord&)>& shape = {}) {
    TaskRecord record;
    record.id = std::move(id);
    record.owner = std::move(owner);
    record.created_ms = created_ms;
    // Runs after the basic fields are set, so a test can override any of them. The check is needed
    // because calling an empty std::function throws.
    if (shape) shape(record);
    orchestrate::testing::add_task(*orch, std::move(record));
  }

  // A step of the agent's turn in the task, booked as the turn loop books
  // it, at `at_ms`.
  void booked(const std::string& task, const std::string& agent, runtime::HarnessEvent event, std::uint64_t at_ms) {
    // The clock is moved only for the booking and then put back, so the event carries at_ms while
    // later graphs still see the test's own time.
    const auto was = std::exchange(now, at_ms);
    record_model_calls(*orch, task, agent, std::move(event));
    now = was;
  }

  Json graph() {
    // With no lane table, the accounts are empty and the agents have no session.
    auto built = orchestration_graph(*orch, nullptr);
    // EXPECT is used because ASSERT cannot return from a function that has a return value.
    EXPECT_TRUE(built);
    return built->graph;
  }

  std::vector<std::string> doing() {
    auto built = orchestration_graph(*orch, nullptr);
    EXPECT_TRUE(built);
    std::vector<std::string> out;
    // An agent that is at nothing shows as "-", which lets the tests compare plain strings.
    for (const auto& label : built->doing) out.push_back(label.value_or("-"));
    return out;
  }

  // Declared first and so destroyed last: the fixture lets go of the orchestrator and the store
  // before the directory is removed.
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Orchestrator> orch;
  std::uint64_t now = 10'000;
};

TEST_F(GraphBuilderTest, AnEmptyOrchestratorHasNineKeysAndZeroUsage) {
  const Json g = graph();
  // Compared as a list, so a key out of place fails as well as a missing one. seq is present
  // because the store can answer for an empty stream, and the answer is 0.
  EXPECT_EQ(builder_keys(g), (std::vector<std::string>{"project", "seq", "at_ms", "agents", "tasks", "edges", "accounts",
                                               "usage", "schedules"}));
  EXPECT_EQ(g["seq"], 0);
  EXPECT_EQ(g["at_ms"], 10'000);
  EXPECT_EQ(g["agents"], Json::array());
  EXPECT_EQ(g["edges"], Json::array());
  EXPECT_EQ(g["accounts"], Json::array());
  EXPECT_EQ(g["usage"], rec::write_value(orchestrate::Usage::zero()));
  EXPECT_EQ(g["usage"]["measured"], false);

  // Two events appended straight to the orchestrator's stream must raise seq to 2.
  ASSERT_TRUE(store::store_event_append(*store, orch->event_stream(), Json{{"type", "x"}}));
  ASSERT_TRUE(store::store_event_append(*store, orch->event_stream(), Json{{"type", "x"}}));
  EXPECT_EQ(graph()["seq"], 2);
}

TEST_F(GraphBuilderTest, AgentEdgesFollowParentsAndDelegationLists) {
  // The agents are added out of name order to show that the nodes come sorted. cook's "*" must
  // give edges to alone and baker but not to cook, and baker's parent edge must come before its
  // delegations.
  agent("cook", {"*"});
  agent("baker", {"ghost", "cook"}, "cook");
  agent("alone");
  const Json g = graph();
  std::vector<std::string> names;
  for (const auto& node : g["agents"]) names.push_back(node["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alone", "baker", "cook"}));
  EXPECT_EQ(edge_lines(g), (std::vector<std::string>{
                               "parent agent:baker agent:cook",
                               "may_delegate agent:baker agent:ghost",  // no such agent: still an edge
                               "may_delegate agent:baker agent:cook",
                               "may_delegate agent:cook agent:alone",
                               "may_delegate agent:cook agent:baker",
                           }));
}

TEST_F(GraphBuilderTest, TasksAreOrderedByCreationThenIdWithTheirEdges) {
  agent("a");
  agent("b");
  // Added first but created last, so it must end up third; t2 and t1 share a creation time and are
  // settled by id. This one task has every kind of relation, which fixes the order of edges within
  // a task.
  task("t3", "b", 5, [](TaskRecord& late) {
    late.parent = "t1";
    late.after = {"t1", "t2"};
    late.inputs = {{"x1", "in.md", "text"}};
    late.outputs = {{"y1", "out.md", "text"}};
    late.usage.prompt_tokens = 7;
    late.usage.tool_calls = 1;
  });
  task("t2", "a", 1, [](TaskRecord& first) { first.usage.prompt_tokens = 3; });
  task("t1", "a", 1);
  // The message is sent from inside t3, yet its edge joins the two agents and comes after all task
  // edges.
  ASSERT_TRUE(orch->agents().deliver_message(orchestrate::CallerIdentity::agent("a", "t3"), "b", "see t3", "", {}));
  const Json g = graph();
  std::vector<std::string> ids;
  for (const auto& node : g["tasks"]) ids.push_back(node["task"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(edge_lines(g), (std::vector<std::string>{
                               "owns agent:a task:t1",
                               "owns agent:a task:t2",
                               "owns agent:b task:t3",
                               "delegated task:t1 task:t3 b",
                               "depends_on task:t3 task:t1",
                               "depends_on task:t3 task:t2",
                               "produced task:t3 art:y1 out.md",
                               "input art:x1 task:t3 in.md",
                               "message agent:a agent:b",
                           }));
  // The sum of 3 from t2 and 7 from t3; t1 adds nothing.
  EXPECT_EQ(g["usage"]["prompt_tokens"], 10);
  EXPECT_EQ(g["usage"]["tool_calls"], 1);
  EXPECT_EQ(g["usage"]["measured"], false);
}

TEST_F(GraphBuilderTest, TaskNodesShowElapsedTimeWaitsAndAClippedResult) {
  agent("a");
  // Still open, so its time is measured to the fixture's clock: 10000 - 4000 = 6000.
  task("run", "a", 1, [](TaskRecord& running) { running.started_ms = 4'000; });
  task("done", "a", 2, [](TaskRecord& done) {
    done.started_ms = 1'000;
    done.finished_ms = 1'500;
    // Has 601 characters between the blanks. Trimming comes first, then 600 are kept and the
    // ellipsis is added on top; the next task, with exactly 600, must stay unchanged.
    done.result = "  " + std::string(601, 'r') + "\n";
  });
  task("whole", "a", 3, [](TaskRecord& whole) { whole.result = std::string(600, 'w'); });
  task("new", "a", 4);
  // One target of each sort: "@person" must be dropped and "done" kept.
  const std::vector<std::string> waits{"@person", "done"};
  ASSERT_TRUE(orch->tasks().add_wait_targets("run", waits));

  Json g = graph();
  EXPECT_EQ(g["tasks"][0]["elapsed_ms"], 6'000);
  EXPECT_EQ(g["tasks"][0]["waiting_for"], Json::array({"done"}));
  EXPECT_EQ(g["tasks"][1]["elapsed_ms"], 500);
  EXPECT_EQ(g["tasks"][1]["result"], std::string(600, 'r') + "…");
  EXPECT_EQ(g["tasks"][2]["result"], std::string(600, 'w'));
  // A task that never started has an elapsed time of 0, while its start time is null.
  EXPECT_EQ(g["tasks"][3]["elapsed_ms"], 0);
  EXPECT_TRUE(g["tasks"][3]["started_ms"].is_null());
  now = 12'000;  // a running task's time grows
  // Measured again from the same start: 12000 - 4000 = 8000.
  EXPECT_EQ(graph()["tasks"][0]["elapsed_ms"], 8'000);
}

TEST_F(GraphBuilderTest, AnAgentsStepShowsOnlyWhileItsTaskRuns) {
  agent("a");
  runtime::ContextReport context;
  context.role = "reason";
  context.total = 900;
  context.budget = 8'000;
  // The context figures come from this event: its total of 900 appears as "tokens", beside the
  // budget.
  booked("t1", "a", runtime::event::Context{context}, 9'000);
  // Booked while t1 is not in the agent's running list, so the call is recorded but must not show
  // as a step. The context does not depend on that list and shows at once.
  booked("t1", "a", runtime::event::ToolCall{"c1", "files.read", Json{{"path", "x"}}}, 9'000);
  Json node = graph()["agents"][0];
  EXPECT_FALSE(node.contains("step"));
  EXPECT_EQ(node["context"], (Json{{"tokens", 900}, {"budget", 8'000}}));
  EXPECT_TRUE(node["session"].is_null());
  // Only the running list changes here, and the call booked earlier now appears. Its since_ms is
  // the 9000 of the booking, not the clock's 10000.
  orch->agents().change("a", [](auto& r) { r.running = {"t1"}; });
  node = graph()["agents"][0];
  EXPECT_EQ(node["step"], (Json{{"task", "t1"}, {"action", "files.read"}, {"since_ms", 9'000}}));
}

TEST_F(GraphBuilderTest, SchedulesComeByNextRunWithTheUnplannedFirst) {
  auto schedule = [&](std::string id, std::optional<std::uint64_t> next, std::uint64_t created) {
    orchestrate::ScheduleRecord record;
    record.id = id;
    record.next_ms = next;
    record.created_ms = created;
    orch->schedules().put(std::move(record));
  };
  // s2 has no next run and must lead although it was created last. s4 follows at 20, and s1 and s3
  // tie at 50, where s3 wins with the earlier creation time.
  schedule("s1", 50, 1);
  schedule("s2", std::nullopt, 9);
  schedule("s3", 50, 0);
  schedule("s4", 20, 5);
  const Json g = graph();
  std::vector<std::string> ids;
  for (const auto& s : g["schedules"]) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s4", "s3", "s1"}));
}

TEST_F(GraphBuilderTest, EachAgentSaysWhatItIsDoing) {
  agent("asker");
  agent("paused");
  agent("waiter");
  agent("worker");
  agent("idle");
  agent("owner");
  // Each question holds the same default request, so the labels of two different agents can be
  // compared for equality below.
  auto question = [] { return orchestrate::Question{"q1", runtime::ApprovalRequest{}, 1, std::nullopt}; };
  const auto running = [&](const std::string& agent, std::vector<std::string> tasks) {
    orch->agents().change(agent, [&](AgentRecord& record) { record.running = tasks; });
  };
  // The question sits on t2, the second running task, while t1 has only an objective; the label
  // must still be the question.
  running("asker", {"t1", "t2"});
  running("paused", {"t3"});
  // t3 has an objective as well, so this checks that being suspended takes precedence over it.
  orch->agents().change("paused", [](AgentRecord& record) { record.state = orchestrate::AgentState::suspended; });
  running("waiter", {"t4"});
  running("worker", {"t5"});
  task("t1", "asker", 1, [](TaskRecord& t) { t.objective = "first"; });
  task("t2", "asker", 2, [&](TaskRecord& t) { t.question = question(); });
  task("t3", "paused", 3, [](TaskRecord& t) { t.objective = "paused work"; });
  task("t4", "waiter", 4, [](TaskRecord& waits) {
    // Both the waiting state and waiting_on are needed for the "Waiting for" label.
    waits.state = orchestrate::TaskState::waiting;
    waits.waiting_on = "t9";
  });
  task("t5", "worker", 5, [](TaskRecord& t) { t.objective = "  tidy\n the   notes  "; });
  // The owner has nothing running, which leads to the last search, by ownership.
  task("t6", "owner", 6, [&](TaskRecord& t) { t.question = question(); });
  const auto labels = doing();
  // ASSERT stops the test here if the count is wrong, before the lines below index past the end.
  ASSERT_EQ(labels.size(), 6u);
  // In name order: asker, idle, owner, paused, waiter, worker.
  EXPECT_TRUE(labels[0].starts_with("Waiting for your answer: ")) << labels[0];
  EXPECT_EQ(labels[1], "-");
  EXPECT_EQ(labels[2], labels[0]);  // a question of a task it owns, not running
  EXPECT_EQ(labels[3], "Paused");
  EXPECT_EQ(labels[4], "Waiting for t9");
  // The objective has leading blanks, a line break and double spaces, all of which must come out
  // as single spaces or nothing.
  EXPECT_EQ(labels[5], "tidy the notes");
  // A step of its running task shows that step's activity instead.
  booked("t5", "worker", runtime::event::ToolCall{"c1", "files.read", Json{{"path", "a.md"}}}, 1);
  // Checks only that the step replaces the objective; the wording of the activity line is left
  // open.
  EXPECT_NE(doing()[5], "tidy the notes");
}

TEST(GraphViews, AnAccountsCapacityHasSixKeysAndUsageWhenReported) {
  model::CapacitySnapshot capacity;
  capacity.key = "claude";
  capacity.limit = 2;
  capacity.in_use = 1;
  capacity.waiting = 3;
  capacity.started = 9;
  capacity.backoff_ms = 400;
  // Comparing the printed text fixes the order of the keys along with their values, and shows that
  // usage is absent, not null, when none is reported.
  EXPECT_EQ(print_json(capacity_view(capacity)),
            R"({"account":"claude","max_concurrent":2,"in_flight":1,"waiting":3,"started":9,"cooling_ms":400})");
  capacity.usage = model::SubscriptionUsage{};
  EXPECT_EQ(capacity_view(capacity)["usage"], rec::try_write_value(*capacity.usage).value());
}

}  // namespace
}  // namespace qiv::interact

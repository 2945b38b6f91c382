/*
 * Checks how ending an agent or a thread stops work, closes sessions, tells listeners and removes
 * schedules. The fixture opens an orchestrator on project p1 with one agent, ann, and plugs in a
 * model source and two listeners that write to one shared log. Tests then compare that log as a
 * whole, so order, repeats and unexpected calls all show up. Stored records and in-memory state
 * are checked separately where both matter.
 */
#include "qiv/orchestrate/state/general_lanes.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/execution/agent_end.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/ops/commands.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

// One log of the session closes and the owner listeners' calls, in order.
struct CallLog {
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    // Hands over the lines and leaves the log empty, so the next check sees only calls made since
    // this one.
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Stands in for the model source and records each lane close instead of ending a real session.
struct ClosingModels final : testing::ScriptedModels {
  explicit ClosingModels(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  void lane_close(std::string_view key) override { log->add("close " + std::string(key)); }
  std::shared_ptr<CallLog> log;
};

// The name prefix tells the two listeners apart in the shared log, which makes their calling order
// visible.
struct Listener final : OwnerListener {
  Listener(std::string name, std::shared_ptr<CallLog> log) : name(std::move(name)), log(std::move(log)) {}
  void close_owner(std::string_view key) override { log->add(name + " " + std::string(key)); }
  std::string name;
  std::shared_ptr<CallLog> log;
};

// Holds the log, the orchestrator and the helpers that the tests share. The log is created with
// the fixture, before SetUp hands it to the models and listeners.
class EndAgent : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    auto c = config();
    c.models = std::make_shared<ClosingModels>(log_);
    // The order in this list is the registration order, so "first" has to appear before "second"
    // for every closed thread.
    c.owner_listeners = {std::make_shared<Listener>("first", log_), std::make_shared<Listener>("second", log_)};
    orch_ = *Orchestrator::open(std::move(c));
    testing::add_agent(*orch_, testing::agent_of("ann"));
  }

  // A schedule of `agent` under a chosen id (the removal goes in id order),
  // an automation's when `target` is given.
  void scheduled(std::string id, std::string agent, std::optional<std::string> target = std::nullopt) {
    ScheduleRecord schedule;
    schedule.id = id;
    schedule.project = "p1";
    schedule.agent = std::move(agent);
    schedule.task.objective = "report";
    schedule.when.every_minutes = 60;
    schedule.says = "every hour";
    schedule.next_ms = 1;
    schedule.target = std::move(target);
    auto stored = store_create_schedule_tx(*store_, "p1", schedule);
    ASSERT_TRUE(stored) << stored.error().message;
    // The schedule goes into memory as well as the store, because the tests check its removal in
    // both places.
    StateAccess::state(*orch_)->schedules.insert_or_assign(id, *stored);
  }

  bool stored_schedule(const std::string& id) { return find_schedule_record(*store_, "p1", id)->has_value(); }

  // Declared before orch_, so it is set up earlier and outlives the orchestrator.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  std::shared_ptr<Orchestrator> orch_;
};

// Two unfinished tasks (t1 running, t3 suspended) sit beside two finished ones (t2 done, t4
// failed), so the stop has to pick by state and not just by owner.
TEST_F(EndAgent, StopsOpenTasksThenClosesItsSessionThenEachThreadWithEveryListener) {
  testing::add_task(*orch_, testing::task_of("t1", "ann", TaskState::running));
  testing::add_task(*orch_, testing::task_of("t2", "ann", TaskState::done));
  testing::add_task(*orch_, testing::task_of("t3", "ann", TaskState::suspended));
  testing::add_task(*orch_, testing::task_of("t4", "ann", TaskState::failed));
  thread_session_open(*orch_, "ann", "th1");
  thread_session_open(*orch_, "ann", "th2");
  // Subscribed after the agent and tasks are added and before the first end, so the feed covers
  // both ends below.
  auto feed = orch_->events().subscribe();

  // The person's command ends the agent through end_agent.
  auto ended = run_command(*orch_, {cmd::EndAgent{"ann"}});
  ASSERT_TRUE(ended) << ended.error().full_text();
  EXPECT_EQ(std::get<reply::Text>(ended->kind).text, "ann ended");
  EXPECT_EQ(orch_->agents().state_of("ann"), AgentState::terminated);
  EXPECT_TRUE(orch_->tasks().stop_reason("t1"));
  EXPECT_TRUE(orch_->tasks().stop_reason("t3"));
  EXPECT_FALSE(orch_->tasks().stop_reason("t2"));
  EXPECT_FALSE(orch_->tasks().stop_reason("t4"));
  // One close for the agent's own lane, then three lines for each thread: 1 + 2 * 3 = 7. The
  // threads come in key order because the keys are kept in a std::set.
  EXPECT_EQ(log_->taken(), (std::vector<std::string>{
                               "close p1/ann",
                               "close p1/ann/thread/th1",
                               "first p1/ann/thread/th1",
                               "second p1/ann/thread/th1",
                               "close p1/ann/thread/th2",
                               "first p1/ann/thread/th2",
                               "second p1/ann/thread/th2",
                           }));
  EXPECT_TRUE(StateAccess::state(*orch_)->agents.at("ann").thread_sessions.empty());
  EXPECT_TRUE(orch_->agents().get("ann")) << "the record is kept";

  // Twice: no second agent_state, the own session closed again, no thread.
  ASSERT_TRUE(end_agent(*orch_, "ann"));
  EXPECT_EQ(log_->taken(), std::vector<std::string>{"close p1/ann"});
  std::size_t state_events = 0;
  // The feed may carry other kinds of event, such as those for stopped tasks, so only agent state
  // changes are counted.
  for (const auto& event : testing::drain(feed)) state_events += std::holds_alternative<ev::AgentState>(event.kind) ? 1 : 0;
  EXPECT_EQ(state_events, 1u);
}

// Removal goes in id order and stops at the first refusal: s-1 is removed, s-2 is refused because
// it has a target, and s-3 is never reached. s-4 belongs to bob and shows that other agents'
// schedules are left alone.
TEST_F(EndAgent, RemovesItsSchedulesUntilOneBelongsToAnAutomation) {
  testing::add_agent(*orch_, testing::agent_of("bob"));
  testing::add_task(*orch_, testing::task_of("t1", "ann", TaskState::running));
  scheduled("s-1", "ann");
  scheduled("s-2", "ann", "a-1");
  scheduled("s-3", "ann");
  scheduled("s-4", "bob");

  auto ended = end_agent(*orch_, "ann");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "stop this schedule through its automation");
  // The agent is ended and its work stopped before its schedules go.
  EXPECT_EQ(orch_->agents().state_of("ann"), AgentState::terminated);
  EXPECT_TRUE(orch_->tasks().stop_reason("t1"));
  EXPECT_FALSE(stored_schedule("s-1"));
  // The removed schedule must leave memory as well as the store.
  EXPECT_FALSE(StateAccess::state(*orch_)->schedules.contains("s-1"));
  EXPECT_TRUE(stored_schedule("s-2"));
  EXPECT_TRUE(stored_schedule("s-3"));
  EXPECT_TRUE(stored_schedule("s-4"));
}

// Covers two refusals, an unknown agent and work that is live elsewhere. In the second case the
// agent's state, its schedule and the call log must all stay as they were.
TEST_F(EndAgent, RefusesBeforeChangingAnything) {
  EXPECT_EQ(end_agent(*orch_, "bob").error().message, "no agent named `bob`");

  // Work of the agent that another live runtime runs.
  auto task = testing::task_of("t-elsewhere", "ann", TaskState::running);
  task.submission = "wr-1";
  // The owner token names another runtime, while the pid and start time are those of this test
  // process, so the claim points at a process that really is alive.
  task.execution_owner = "runtime-2";
  task.pid = current_process_id();
  task.pid_start = current_process_start();
  // Put straight into the store and not added through the orchestrator, so the refusal has to come
  // from the stored record.
  ASSERT_TRUE(store::store_record_put(*store_, kTaskRecordKind, task.id, "p1", task.write_json()));
  scheduled("s-1", "ann");
  EXPECT_EQ(end_agent(*orch_, "ann").error().message, kLiveElsewhereError);
  EXPECT_EQ(orch_->agents().state_of("ann"), AgentState::idle);
  EXPECT_TRUE(stored_schedule("s-1"));
  EXPECT_TRUE(log_->taken().empty());
}

// The first end removes the key and closes the session. The second finds no key, and "nobody" is
// not a known agent, so both return before any close or listener call.
TEST_F(EndAgent, AThreadIsClosedOnce) {
  thread_session_open(*orch_, "ann", "th1");
  end_thread_lane(*orch_, "ann", "th1");
  end_thread_lane(*orch_, "ann", "th1");
  end_thread_lane(*orch_, "nobody", "th1");
  EXPECT_EQ(log_->taken(), (std::vector<std::string>{"close p1/ann/thread/th1", "first p1/ann/thread/th1",
                                                     "second p1/ann/thread/th1"}));
}

}  // namespace
}  // namespace qiv::orchestrate

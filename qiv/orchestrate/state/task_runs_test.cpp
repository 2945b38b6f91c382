// Stop requests, run tokens and requeueing of tasks.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/turn_bookkeeping.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::drain;
using testing::ExecFixture;
using testing::task_of;

// Each row holds the stored request, the next one and the expected result. Cancelled wins from
// either side, and otherwise the first request stays: tokens budget, then model calls budget,
// keeps the tokens text.
TEST(StopMerge, CancelledOverridesAndOtherwiseTheFirstReasonStays) {
  const std::optional<StopReason> unset;
  const auto cancelled = StopReason::cancelled();
  const auto restart = StopReason::restart();
  const auto budget = StopReason::budget("tokens: 1001 of 1000");
  const auto other_budget = StopReason::budget("model calls: 3 of 2");
  const auto interrupted = StopReason::interrupted();
  struct Case {
    std::optional<StopReason> stored;
    StopReason next;
    StopReason expected;
  };
  const Case cases[] = {
      {unset, cancelled, cancelled},         {unset, restart, restart},
      {unset, budget, budget},               {cancelled, cancelled, cancelled},
      {cancelled, budget, cancelled},        {cancelled, restart, cancelled},
      {restart, cancelled, cancelled},       {restart, restart, restart},
      {restart, budget, restart},            {budget, cancelled, cancelled},
      {budget, other_budget, budget},        {budget, restart, budget},
      {interrupted, cancelled, cancelled},   {interrupted, budget, interrupted},
  };
  for (const auto& c : cases) {
    // The merge writes into its first argument, so a copy keeps the const row intact.
    auto stored = c.stored;
    merge_stop_request(stored, c.next);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, c.expected) << static_cast<int>(c.next.kind);
  }
}

class TaskRuns : public ExecFixture {};

// Covers the three ends a task can have, a running task stopped twice, and an unknown id. Only the
// running one may record a reason and see its scope cancelled.
TEST_F(TaskRuns, AStopCancelsTheScopeOfAnUnfinishedTaskOnly) {
  auto orch = open_exec();
  add_task(*orch, task_of("t-run", "a", TaskState::running));
  for (auto end : {TaskState::done, TaskState::failed, TaskState::cancelled}) {
    add_task(*orch, task_of("t-end", "a", end));
    orch->tasks().run_stop("t-end", StopReason::cancelled());
    EXPECT_FALSE(orch->tasks().stop_reason("t-end"));
    EXPECT_FALSE(orch->tasks().run_token("t-end")->is_cancelled());
  }

  // Taken before the stop, as a run would hold it: the stop must cancel this very object rather
  // than put a cancelled one in its place.
  auto scope = orch->tasks().run_token("t-run");
  orch->tasks().run_stop("t-run", StopReason::budget("tokens: 1001 of 1000"));
  EXPECT_TRUE(scope->is_cancelled());
  EXPECT_EQ(orch->tasks().stop_reason("t-run"), StopReason::budget("tokens: 1001 of 1000"));
  // The scope is cancelled already, yet the stored reason still moves from budget to cancelled.
  orch->tasks().run_stop("t-run", StopReason::cancelled());
  EXPECT_EQ(orch->tasks().stop_reason("t-run"), StopReason::cancelled());

  orch->tasks().run_stop("t-none", StopReason::cancelled());  // nothing to stop, no failure
  EXPECT_FALSE(orch->tasks().stop_reason("t-none"));
  // The lookup gives an unknown id a new scope, so this also shows that the pointer is not null.
  EXPECT_FALSE(orch->tasks().run_token("t-none")->is_cancelled());
}

// The tree is a with b and c, and c with d, while e stands outside. The states are mixed, but each
// of the tasks is unfinished, so all those below a must be stopped.
TEST_F(TaskRuns, ATreeIsStoppedParentFirstLastChildFirst) {
  auto orch = open_exec();
  auto a = task_of("a", "x", TaskState::running);
  a.children = {"b", "c"};
  auto c = task_of("c", "x", TaskState::waiting);
  c.children = {"d"};
  add_task(*orch, a);
  add_task(*orch, task_of("b", "x"));
  add_task(*orch, c);
  add_task(*orch, task_of("d", "x"));
  add_task(*orch, task_of("e", "x"));  // not below a

  // Declared before the watchers, so the mutex and the list outlive the callbacks that refer to
  // them.
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> watchers;
  for (const std::string id : {"a", "b", "c", "d", "e"}) {
    // A stop callback runs on the thread that requests the stop, so the order is complete once
    // tree_stop returns. It can be neither copied nor moved, hence the pointers, and it stays
    // registered just as long as the vector holds it.
    watchers.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        orch->tasks().run_token(id)->stop_token(), std::function<void()>([&, id] {
          std::lock_guard lock(mutex);
          order.push_back(id);
        })));
  }
  orch->tasks().tree_stop("a", StopReason::budget("tokens: 2 of 1"));
  // Stopping a pushes b, then c. c is on top, so it is stopped next and pushes d; d follows, and b
  // comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(orch->tasks().stop_reason("d"), StopReason::budget("tokens: 2 of 1"));
  // The walk follows children alone, so a task of the same agent outside the tree keeps running.
  EXPECT_FALSE(orch->tasks().stop_reason("e"));

  // The callbacks have fired for the first tree, so the list is emptied to show that an unknown
  // root cancels nothing more, e included.
  order.clear();
  orch->tasks().tree_stop("missing", StopReason::cancelled());
  EXPECT_TRUE(order.empty());
}

// Goes through a whole cycle on one task: no request, restart, rearm, then a cancel that must
// hold.
TEST_F(TaskRuns, RearmAfterARestartGivesAFreshToken) {
  auto orch = open_exec();
  add_task(*orch, task_of("t1", "a", TaskState::running));
  EXPECT_FALSE(orch->tasks().run_rearm("t1"));  // nothing requested
  auto old_scope = orch->tasks().run_token("t1");
  orch->tasks().run_stop("t1", StopReason::restart());
  // Repeating the request neither fails nor changes the stored reason.
  orch->tasks().run_stop("t1", StopReason::restart());
  EXPECT_EQ(orch->tasks().stop_reason("t1"), StopReason::restart());
  EXPECT_TRUE(old_scope->is_cancelled());

  EXPECT_TRUE(orch->tasks().run_rearm("t1"));
  auto fresh = orch->tasks().run_token("t1");
  // The pointers must differ: the old scope stays cancelled for whoever still holds it, and the
  // next run gets its own.
  EXPECT_NE(fresh, old_scope);
  EXPECT_FALSE(fresh->is_cancelled());
  EXPECT_FALSE(orch->tasks().stop_reason("t1"));
  // The first rearm cleared the request, so the second has nothing to act on and must not swap the
  // scope again.
  EXPECT_FALSE(orch->tasks().run_rearm("t1"));

  orch->tasks().run_stop("t1", StopReason::cancelled());
  EXPECT_FALSE(orch->tasks().run_rearm("t1"));  // a cancel is never rearmed
  // The refused rearm left the scope in place, so the cancel still stands.
  EXPECT_TRUE(orch->tasks().run_token("t1")->is_cancelled());
  EXPECT_FALSE(orch->tasks().run_rearm("missing"));
}

// Suspend is the other reason that may be rearmed, and it cancels the running scope just like a
// restart does.
TEST_F(TaskRuns, RearmAfterASuspensionGivesAFreshToken) {
  auto orch = open_exec();
  add_task(*orch, task_of("t1", "a", TaskState::running));
  auto old_scope = orch->tasks().run_token("t1");
  orch->tasks().run_stop("t1", StopReason::suspend());
  EXPECT_TRUE(old_scope->is_cancelled());
  EXPECT_TRUE(orch->tasks().run_rearm("t1"));
  EXPECT_FALSE(orch->tasks().run_token("t1")->is_cancelled());
  EXPECT_FALSE(orch->tasks().stop_reason("t1"));
}

// Takes the three answers in rising priority: cancelled as the fallback, interrupted once the
// runtime stops, and a stored budget reason that wins even while the runtime is stopping.
TEST_F(TaskRuns, WithoutARequestTheReasonIsCancelledUntilTheRuntimeStops) {
  auto orch = open_exec();
  add_task(*orch, task_of("t1", "a", TaskState::running));
  EXPECT_EQ(orch->tasks().stop_reason_or_interrupted("t1"), StopReason::cancelled());
  // Stops the runtime without a request on the task, so the next answer can come from nothing but
  // the runtime's own state.
  runtime_stop_->cancel();
  EXPECT_EQ(orch->tasks().stop_reason_or_interrupted("t1"), StopReason::interrupted());
  orch->tasks().run_stop("t1", StopReason::budget("x"));
  EXPECT_EQ(orch->tasks().stop_reason_or_interrupted("t1"), StopReason::budget("x"));
}

TEST_F(TaskRuns, TheReloadMarkIsTakenOnce) {
  auto orch = open_exec();
  add_task(*orch, task_of("t1", "a"));
  EXPECT_FALSE(orch->tasks().take_reload_mark("t1"));
  // The mark is set straight in the state map, under its lock. The entry has to exist, since at()
  // throws on a missing key.
  StateAccess::state(*orch)->tasks.at("t1").reload_mark = true;
  EXPECT_TRUE(orch->tasks().take_reload_mark("t1"));
  // The first take cleared the mark, so a reload is acted on once.
  EXPECT_FALSE(orch->tasks().take_reload_mark("t1"));
  EXPECT_FALSE(orch->tasks().take_reload_mark("missing"));
}

TEST_F(TaskRuns, AgentStateOfReadsTheAgentsMap) {
  auto orch = open_exec();
  add_agent(*orch, agent_of("a", AgentState::waiting));
  EXPECT_EQ(orch->agents().state_of("a"), AgentState::waiting);
  // An unknown agent reads as empty rather than as some default state.
  EXPECT_FALSE(orch->agents().state_of("b"));
}

TEST_F(TaskRuns, RequeueWritesAndEmitsOnlyOnAChange) {
  auto orch = open_exec();
  add_task(*orch, task_of("t1", "a", TaskState::running));
  // Subscribed after the task is added, so what is drained below comes from the requeues.
  auto feed = orch->events().subscribe();

  orch->tasks().requeue("t1", TaskState::queued, "capacity: k has 1 of 1 slots in use");
  auto stored = stored_task("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, TaskState::queued);
  EXPECT_EQ(stored->waiting_on, "capacity: k has 1 of 1 slots in use");
  auto events = drain(feed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::TaskQueued>(events[0].kind).reason, "capacity: k has 1 of 1 slots in use");

  // The same state and reason: nothing is written or emitted.
  exec("DELETE FROM records WHERE kind = 'orch_task'");
  orch->tasks().requeue("t1", TaskState::queued, "capacity: k has 1 of 1 slots in use");
  // The record was deleted behind the orchestrator's back, so any write would bring it back. Its
  // absence proves that the repeated requeue wrote nothing.
  EXPECT_FALSE(stored_task("t1"));
  EXPECT_TRUE(drain(feed).empty());

  // A waiting state still emits task_queued.
  orch->tasks().requeue("t1", TaskState::waiting, "waiting on t2");
  // A real change writes the record again, although it was deleted from the store.
  EXPECT_EQ(stored_task("t1")->state, TaskState::waiting);
  events = drain(feed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::TaskQueued>(events[0].kind).reason, "waiting on t2");

  // An unknown task must not produce an event about itself.
  orch->tasks().requeue("missing", TaskState::queued, "r");
  EXPECT_TRUE(drain(feed).empty());
}

// A wait behind the agent or capacity is marked on the task in memory, never
// in its stored record, and the mark goes with the next note of any other kind.
TEST_F(TaskRuns, AWaitForItsTurnIsMarkedUntilTheNoteChanges) {
  auto orch = open_exec();
  add_task(*orch, task_of("t1", "a", TaskState::running));
  const std::vector<std::string> answer = {"@answer"};
  // The ways the mark can go. The first keeps both state and note and differs in the flag alone,
  // so it fails if requeue compares just those two.
  const struct {
    const char* change;
    std::function<void()> run;
  } cases[] = {
      {"a plain requeue with the same note",
       [&] { orch->tasks().requeue("t1", TaskState::queued, "agent a is busy"); }},
      {"a wait for the answer", [&] { orch->tasks().set_waiting("t1", answer); }},
      {"a new note", [&] { orch->tasks().set_note("t1", answer); }},
      {"a run", [&] { orch->tasks().set_running("t1"); }},
  };
  for (const auto& c : cases) {
    // Sets the mark anew for each case, since the one before has cleared it. After the first case
    // the state and note are the same already, and the flag alone makes this a change.
    orch->tasks().requeue_for_turn("t1", TaskState::queued, "agent a is busy");
    auto task = orch->tasks().get("t1");
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->waits_turn) << c.change;
    EXPECT_EQ(task->waiting_on, "agent a is busy");
    // The mark lives in memory only, so the written form must not carry it.
    EXPECT_FALSE(task->write_json().contains("waits_turn"));
    c.run();
    EXPECT_FALSE(orch->tasks().get("t1")->waits_turn) << c.change;
  }
}

// With the start at 12:00, the call at 11:00 is too early, the ones at 12:00:01 and 12:30 are
// claimed by other tasks, and those at 12:00 and 13:00 remain.
TEST_F(TaskRuns, UnrecordedInvocationsAreTheCallsSinceTheStartNoTaskRecorded) {
  auto orch = open_exec();
  auto started = Timestamp::from_civil(2024, 1, 1, 12);
  const auto start_ms = static_cast<std::uint64_t>(started.unix_millis());
  // Builds a tool call record that names an invocation, which is how a task lays claim to it.
  auto claim = [](std::string invocation) {
    ToolCallRecord call;
    call.id = "c-" + invocation;
    call.action = "fs.read";
    call.invocation = std::move(invocation);
    return call;
  };
  auto call_at = [&](std::string id, Timestamp at) {
    auto call = Invocation::make("fs.read", RiskTier::read, Json::object());
    call.id = std::move(id);
    call.created_at = at;
    ASSERT_TRUE(store::store_invocation_insert(*store_, "p1", call));
  };
  call_at("before", Timestamp::from_civil(2024, 1, 1, 11));
  call_at("claimed", Timestamp::from_civil(2024, 1, 1, 12, 0, 1));
  // Made at the very start of t1, to show that the start itself is included.
  call_at("mine", started);
  call_at("later", Timestamp::from_civil(2024, 1, 1, 13));

  add_task(*orch, task_of("never", "a", TaskState::queued));
  // A task still queued gets an empty list and no error, although four calls are stored by now.
  const auto never = unrecorded_invocations(*orch, "never", "p1");
  ASSERT_THAT(never, qiv::testing::HasValue());
  EXPECT_TRUE(never->empty());

  auto mine = task_of("t1", "a", TaskState::running);
  mine.started_ms = start_ms;
  add_task(*orch, mine);
  // A finished task of the same agent claims the call at 12:00:01, which falls after the start of
  // t1 and would otherwise be listed.
  auto sibling = task_of("t2", "a", TaskState::done);
  sibling.tool_calls.push_back(claim("claimed"));
  add_task(*orch, sibling);
  // Belongs to another agent, yet its claim counts too: claims are not limited to the agent of the
  // task asked about.
  auto stranger = task_of("t3", "b", TaskState::done);
  stranger.tool_calls.push_back(claim("stranger's"));
  add_task(*orch, stranger);
  call_at("stranger's", Timestamp::from_civil(2024, 1, 1, 12, 30));

  std::vector<std::string> ids;
  const auto unrecorded = unrecorded_invocations(*orch, "t1", "p1");
  ASSERT_THAT(unrecorded, qiv::testing::HasValue());
  for (const auto& call : *unrecorded) ids.push_back(call.id);
  // The expected list fixes the order as well: the call at 12:00 comes before the one at 13:00.
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "later"}));
  // An unknown task is not an error here; the result holds a value, and that value is empty.
  const auto missing = unrecorded_invocations(*orch, "missing", "p1");
  ASSERT_THAT(missing, qiv::testing::HasValue());
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

using namespace testing;

// The child is added before its parent, which does not matter: has_parent reads nothing but the
// child's own record. An unknown child is false, and an unknown agent has no scope rather than an
// empty one.
TEST_F(TaskRuns, ParentAndScopeLookups) {
  auto orch = open_exec();
  auto agent = agent_of("a");
  agent.scope = "p1-a";
  add_agent(*orch, agent);
  auto child = task_of("t-child", "a");
  child.parent = "t-parent";
  add_task(*orch, child);
  add_task(*orch, task_of("t-parent", "a"));

  EXPECT_TRUE(orch->tasks().has_parent("t-child", "t-parent"));
  EXPECT_FALSE(orch->tasks().has_parent("t-child", "t-other"));
  EXPECT_FALSE(orch->tasks().has_parent("t-parent", ""));  // no parent at all
  EXPECT_FALSE(orch->tasks().has_parent("t-missing", "t-parent"));
  EXPECT_EQ(orch->agents().scope("a"), "p1-a");
  EXPECT_EQ(orch->agents().scope("nobody"), std::nullopt);
}

}  // namespace
}  // namespace qiv::orchestrate

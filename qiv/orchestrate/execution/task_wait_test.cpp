// Waiting for tasks: parking a task's run around the wait, the ended reads,
// and the permits it gives back and takes again.
#include <gtest/gtest.h>

#include <future>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/running_here.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Each test starts with task "p" of agent "a" running and holding two permits: the only one of key
// "k" and one of the 4 task slots. The tests park "p" and check what it gives back and regains.
class TaskWait : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec(4);
    add_agent(*orch_, agent_of("a", AgentState::running));
    auto parent = task_of("p", "a", TaskState::running);
    add_task(*orch_, parent);
    orch_->agents().task_started("a", "p", std::nullopt);
    slot_ = orch_->tasks().run_slot("p");
    take_permits("p", "k");
    feed_.emplace(orch_->events().subscribe());
  }

  // Fills the run slot by hand, without going through admission. try_acquire does not queue, so
  // the permits must be free when this is called. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void take_permits(const std::string& id, const std::string& key) {
    auto slot = orch_->tasks().run_slot(id);
    slot->key = key;
    slot->key_semaphore = capacity_permits_for(*orch_, key);
    slot->key_permit = slot->key_semaphore->try_acquire();
    slot->task_permit = orch_->task_slots().try_acquire();
    ASSERT_TRUE(slot->key_permit && slot->task_permit);
  }

  // The state is changed before the signal is published, because a woken waiter reads the record
  // from the table straight away and must find the end there.
  void finish(const std::string& id, TaskState end) {
    orch_->tasks().change(id, [end](TaskRecord& task) { task.state = end; });
    orch_->tasks().publish_finished(id);
  }

  TaskRecord parent() { return orch_->tasks().get("p").value(); }

  // Blocks with a token that can never be stopped, so a test waiting for an event that is not
  // emitted hangs here instead of failing.
  OrchEvent next_event() {
    auto got = feed_->recv(std::stop_token{});
    auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got);
    EXPECT_TRUE(event);
    return event ? **event : OrchEvent{};
  }
  // Waits for the event of that kind, skipping others.
  template <typename Kind>
  Kind next_of() {
    // Skipped events are consumed and cannot be asked for again, so a test must name the kinds it
    // wants in the order they are emitted.
    for (;;) {
      auto e = next_event();
      if (auto* k = std::get_if<Kind>(&e.kind)) return *k;
    }
  }

  // The parent holds its run's permits again and no wait is open.
  void expect_running_with_permits() {
    // The numbers assume that "p" is the only holder: 1 permit of "k" less 1 leaves 0, and 4 task
    // slots less 1 leave 3. A test that gave permits to another task must free them first.
    EXPECT_EQ(parent().state, TaskState::running);
    EXPECT_EQ(parent().waiting_on, std::nullopt);
    EXPECT_EQ(slot_->waits, 0u);
    EXPECT_TRUE(slot_->key_permit && slot_->task_permit);
    EXPECT_EQ(capacity_permits_for(*orch_, "k")->available(), 0u);
    EXPECT_EQ(orch_->task_slots().available(), 3u);
    EXPECT_TRUE(orch_->tasks().wait_targets("p").empty());
  }

  std::shared_ptr<Orchestrator> orch_;
  std::shared_ptr<RunSlot> slot_;
  std::optional<OrchEventFeed> feed_;
};

template <typename Kind>
std::size_t count_of(const std::vector<OrchEvent>& events) {
  return std::ranges::count_if(events, [](const OrchEvent& e) { return std::holds_alternative<Kind>(e.kind); });
}

TEST_F(TaskWait, EndedChildrenAreAnsweredInOrderAndTheParentRunsAgain) {
  add_task(*orch_, task_of("t1", "b", TaskState::done));
  add_task(*orch_, task_of("t2", "b", TaskState::failed));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> answered;  // ids of the records answered
    std::string error;
    bool waiting_event;
  };
  // One record is answered per id given, so a repeated id yields two. An unknown id discards the
  // records read before it: "t1" is read, "nope" fails, and "t2" is not reached.
  const Case cases[] = {
      {"no ids", {}, {}, "", false},
      {"an ended child", {"t1"}, {"t1"}, "", true},
      {"a failed child is no error", {"t2"}, {"t2"}, "", true},
      {"the same id twice", {"t1", "t1"}, {"t1", "t1"}, "", true},
      {"an unknown id stops the reads", {"t1", "nope", "t2"}, {}, "no task `nope`", true},
      {"the person's answer is no task", {"@answer"}, {}, "no task `@answer`", false},
  };
  // The cases share one parent, so the closing check also proves that the next case starts from a
  // running task with its permits. Draining the feed keeps the event counts separate for each
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = wait_for_tasks(*orch_, "p", c.ids);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().full_text();
      std::vector<std::string> ids;
      for (const auto& r : *got) ids.push_back(r.id);
      EXPECT_EQ(ids, c.answered);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().full_text(), c.error);
    }
    auto events = drain(*feed_);
    EXPECT_EQ(count_of<ev::TaskWaiting>(events), c.waiting_event ? 1u : 0u);
    // The resume is announced whatever the ids were and even after an error, so the cases without
    // a TaskWaiting event still count one here.
    EXPECT_EQ(count_of<ev::TaskResumed>(events), 1u);
    // The permits just given back are still free, so the parent regains them without queueing.
    EXPECT_EQ(count_of<ev::TaskQueued>(events), 0u);
    expect_running_with_permits();
  }
}

// A task's end read from its stored record (work admitted through a
// submission, maybe run by another runtime) or from its signal. The caller's
// stop is already requested, so a wait that would poll or sleep says so at
// once instead of answering.
TEST_F(TaskWait, AnEndIsReadFromTheStoreForSubmittedWorkAndFromTheSignalOtherwise) {
  // Who the record says holds the run. The last three use this process's own pid and differ only
  // in the start mark: the right one, one that is off by 1, and none at all.
  enum class Holder { none, live, reused_pid, own_pid_unstamped };
  struct Case {
    const char* name;
    bool submitted;
    TaskState state;
    Holder holder;
    std::uint32_t attempts;
    std::string error;  // empty: the record is answered
  };
  const std::string stopped(kWaitStopped);
  const std::string gone(kWorkExecutionStopped);
  // The outcomes follow the order of checks in wait_task_end. A failed task whose holder is gone
  // is answered, because an ended state is tested before the attempts. The same holder with a
  // running state gives the stopped execution error at 1 attempt, but is polled further at 0,
  // where the requested stop ends the wait.
  const Case cases[] = {
      {"submitted and done, no holder", true, TaskState::done, Holder::none, 1, ""},
      {"submitted and done, still held by a live process", true, TaskState::done, Holder::live, 1, stopped},
      {"submitted and running, held by a live process", true, TaskState::running, Holder::live, 1, stopped},
      {"submitted, started, its holder's pid reused", true, TaskState::running, Holder::reused_pid, 1, gone},
      {"submitted, never started, its holder gone", true, TaskState::running, Holder::reused_pid, 0, stopped},
      {"submitted, held by this process without a start mark", true, TaskState::running,
       Holder::own_pid_unstamped, 1, gone},
      {"submitted and failed, its holder gone", true, TaskState::failed, Holder::reused_pid, 1, ""},
      {"not submitted and ended", false, TaskState::cancelled, Holder::none, 0, ""},
      {"not submitted and running", false, TaskState::running, Holder::none, 0, stopped},
  };
  std::stop_source stop;
  stop.request_stop();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = task_of("w" + std::to_string(++n), "b", c.state);
    task.attempts = c.attempts;
    // Only the presence of a submission matters to wait_task_end: it selects the polling of the
    // stored record over the watch.
    if (c.submitted) task.submission = "wr-" + task.id;
    if (c.holder != Holder::none) {
      task.execution_owner = "runtime-2";
      task.pid = current_process_id();
      task.pid_start = current_process_start();
      // The pid belongs to a live process, so the start mark alone makes this holder count as
      // gone.
      if (c.holder == Holder::reused_pid) task.pid_start = *task.pid_start + 1;
      if (c.holder == Holder::own_pid_unstamped) task.pid_start.reset();
    }
    add_task(*orch_, task);
    // Needed for the ended task without a submission, whose waiter looks at the signal and not at
    // the state. As its end is already published, it is answered although the stop is requested.
    if (!is_unfinished(c.state)) orch_->tasks().publish_finished(task.id);
    auto got = wait_task_end(*orch_, task.id, stop.get_token());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_EQ(got->state, c.state);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().full_text(), c.error);
    }
  }
  // The first load of the record fails before the stop is looked at, so the error names the task
  // and not the stopped wait.
  auto unknown = wait_task_end(*orch_, "nope", stop.get_token());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full_text(), "no task `nope`");
}

// A step's task gives up its execution when its turn ends, before its end
// is written: while this runtime still runs it, a waiter keeps following its
// record (here: says it stopped waiting, as the caller's stop is requested);
// once nobody runs it, the runtime that ran it stopped.
TEST_F(TaskWait, ATaskThisRuntimeStillRunsIsNotTakenForStoppedBetweenItsTurnAndItsEnd) {
  auto task = task_of("w-step", "b", TaskState::running);
  // With 0 attempts the task would be followed further even when nobody runs it, and the second
  // read below could not report a stopped execution.
  task.attempts = 1;
  task.submission = "wr-w-step";
  add_task(*orch_, task);
  std::stop_source stop;
  stop.request_stop();
  {
    // Marks the task as run by this runtime until the block ends. The record names no holder, so
    // this mark is all that separates the two reads.
    const RunningHere running(*orch_, task.id);
    auto got = wait_task_end(*orch_, task.id, stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), kWaitStopped);
  }
  auto got = wait_task_end(*orch_, task.id, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), kWorkExecutionStopped);
}

TEST_F(TaskWait, OverlappingWaitsRunTheParentOnlyOnceTheLastEnds) {
  add_task(*orch_, task_of("t1", "b", TaskState::running));
  add_task(*orch_, task_of("t2", "b", TaskState::running));
  const std::vector<std::string> first{"t1"};
  const std::vector<std::string> second{"t2"};
  auto one = std::async(std::launch::async, [&] { return wait_for_tasks(*orch_, "p", first); });
  // Waiting for the event makes sure that the first wait is registered before the second begins,
  // which fixes the order "t1, t2" in the note.
  next_of<ev::TaskWaiting>();
  auto two = std::async(std::launch::async, [&] { return wait_for_tasks(*orch_, "p", second); });
  next_of<ev::TaskWaiting>();
  EXPECT_EQ(parent().waiting_on, std::optional<std::string>("tasks t1, t2"));
  EXPECT_EQ(slot_->waits, 2u);

  finish("t1", TaskState::done);
  // wait_for_tasks returns only after its unpark has run, so once the future is ready the lowered
  // count and the new note can be checked without a race.
  ASSERT_TRUE(one.get());
  EXPECT_EQ(parent().state, TaskState::waiting);
  EXPECT_EQ(parent().waiting_on, std::optional<std::string>("tasks t2"));
  EXPECT_EQ(slot_->waits, 1u);
  // The first end found 2 open waits, so it took no permit back and emitted no TaskResumed.
  EXPECT_FALSE(slot_->key_permit || slot_->task_permit);
  EXPECT_EQ(count_of<ev::TaskResumed>(drain(*feed_)), 0u);

  finish("t2", TaskState::done);
  ASSERT_TRUE(two.get());
  EXPECT_EQ(next_of<ev::TaskResumed>().task, "p");
  expect_running_with_permits();
}

TEST_F(TaskWait, ParkingShowsWhatTheTaskWaitsFor) {
  // The ids "t1" and "t2" are not added as tasks: parking only records and shows its targets, and
  // it is the later reads that need them to exist.
  const std::vector<std::string> ids{"@answer", "t1", "t2"};
  // Calls the two halves directly, since wait_for_tasks would try to read "@answer" as a task and
  // fail.
  const bool counted = begin_task_wait(*orch_, "p", ids);
  ASSERT_TRUE(counted);
  EXPECT_EQ(parent().state, TaskState::waiting);
  EXPECT_EQ(parent().waiting_on, std::optional<std::string>("your answer; tasks t1, t2"));
  // The note must reach the stored record too, not only the table in memory.
  EXPECT_EQ(stored_task("p")->waiting_on, std::optional<std::string>("your answer; tasks t1, t2"));
  EXPECT_EQ(orch_->agents().state_of("a"), AgentState::waiting);
  EXPECT_EQ(next_of<ev::TaskWaiting>().on, ids);
  EXPECT_FALSE(slot_->key_permit || slot_->task_permit);
  EXPECT_EQ(capacity_permits_for(*orch_, "k")->available(), 1u);

  end_task_wait(*orch_, "p", ids, counted);
  expect_running_with_permits();
  EXPECT_EQ(orch_->agents().state_of("a"), AgentState::running);
}

// "t2" has already ended, but the reads go in the order of the ids, so the wait sleeps on "t1"
// first. A cancelled child is an end like any other and comes back as a record.
TEST_F(TaskWait, AWaitSleepsUntilItsChildEnds) {
  add_task(*orch_, task_of("t1", "b", TaskState::running));
  add_task(*orch_, task_of("t2", "b", TaskState::done));
  const std::vector<std::string> ids{"t1", "t2"};
  auto waited = std::async(std::launch::async, [&] { return wait_for_tasks(*orch_, "p", ids); });
  next_of<ev::TaskWaiting>();
  EXPECT_EQ(parent().waiting_on, std::optional<std::string>("tasks t1, t2"));
  finish("t1", TaskState::cancelled);
  auto got = waited.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].state, TaskState::cancelled);
  expect_running_with_permits();
}

TEST_F(TaskWait, AChildThatLeavesTheTableIsUnknownAndTheWaitStaysBalanced) {
  add_task(*orch_, task_of("t3", "b", TaskState::running));
  const std::vector<std::string> ids{"t3"};
  auto waited = std::async(std::launch::async, [&] { return wait_for_tasks(*orch_, "p", ids); });
  next_of<ev::TaskWaiting>();
  // The watch is fetched while the task is still in the table, so that it can be signalled after
  // the removal. A waiter that gets to its lookup only after the removal answers with the same
  // error.
  const auto finished = orch_->tasks().finished_watch("t3");
  orch_->tasks().remove("t3");
  finished->publish(true);
  auto got = waited.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), "no task `t3`");
  expect_running_with_permits();
}

TEST_F(TaskWait, AFullKeyQueuesTheParentUntilAPermitFrees) {
  add_task(*orch_, task_of("other", "b", TaskState::running));
  add_task(*orch_, task_of("t1", "b", TaskState::running));
  const std::vector<std::string> ids{"t1"};
  auto waited = std::async(std::launch::async, [&] { return wait_for_tasks(*orch_, "p", ids); });
  next_of<ev::TaskWaiting>();
  // Must come after the parent has parked, when "k" is free, and before "t1" ends; otherwise the
  // parent could regain the permit at once and never queue.
  take_permits("other", "k");  // the key's only permit
  finish("t1", TaskState::done);
  auto queued = next_of<ev::TaskQueued>();
  EXPECT_EQ(queued.reason, "capacity: k has 1 of 1 slots in use");
  EXPECT_EQ(parent().state, TaskState::queued);
  // Frees the one permit of "k", which lets the queued parent resume.
  orch_->tasks().run_slot("other")->key_permit.reset();
  EXPECT_EQ(next_of<ev::TaskResumed>().task, "p");
  ASSERT_TRUE(waited.get());
  EXPECT_EQ(orch_->task_slots().available(), 2u);  // the parent's and the other's
  // Returns the other task's slot, so that 3 of 4 are free again as the closing check expects.
  orch_->tasks().run_slot("other")->task_permit.reset();
  expect_running_with_permits();
}

TEST_F(TaskWait, ACancelWhileQueuedLeavesNoPermitHeld) {
  add_task(*orch_, task_of("other", "b", TaskState::running));
  add_task(*orch_, task_of("t1", "b", TaskState::running));
  const std::vector<std::string> ids{"t1"};
  auto waited = std::async(std::launch::async, [&] { return wait_for_tasks(*orch_, "p", ids); });
  next_of<ev::TaskWaiting>();
  take_permits("other", "k");
  finish("t1", TaskState::done);
  next_of<ev::TaskQueued>();
  // Cancels the parent's own run while it queues for "k", which ends its wait for permits without
  // the caller's stop.
  orch_->tasks().run_stop("p", StopReason::cancelled());
  ASSERT_TRUE(waited.get());  // the reads' outcome, as it was
  EXPECT_EQ(count_of<ev::TaskResumed>(drain(*feed_)), 0u);
  // end_task_wait returns before marking the task running, so the state set while queueing
  // remains.
  EXPECT_EQ(parent().state, TaskState::queued);
  EXPECT_EQ(slot_->waits, 0u);
  EXPECT_FALSE(slot_->key_permit || slot_->task_permit);
  EXPECT_EQ(orch_->task_slots().available(), 3u);  // only the other's is held
  // Once the other task lets go, the single permit of "k" must be free, which shows that the
  // cancelled parent did not keep it.
  orch_->tasks().run_slot("other")->key_permit.reset();
  EXPECT_EQ(capacity_permits_for(*orch_, "k")->available(), 1u);
}

TEST_F(TaskWait, ACallersStopEndsTheWaitAndStillUnparks) {
  add_task(*orch_, task_of("t1", "b", TaskState::running));
  std::stop_source stop;
  const std::vector<std::string> ids{"t1"};
  auto waited = std::async(std::launch::async, [&] { return wait_for_tasks(*orch_, "p", ids, stop.get_token()); });
  next_of<ev::TaskWaiting>();
  // Requested only after the parent has parked: an earlier stop could end begin_task_wait at the
  // slot's lock, and then no wait would be counted and no event emitted.
  stop.request_stop();
  auto got = waited.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full_text(), kWaitStopped);
  // Stopped: the count comes down, no permit is waited for.
  EXPECT_EQ(slot_->waits, 0u);
  EXPECT_TRUE(orch_->tasks().wait_targets("p").empty());
}

}  // namespace
}  // namespace qiv::orchestrate

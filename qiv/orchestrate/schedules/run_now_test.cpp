/*
 * Runs schedules on demand through real admission and a real store, then checks the waits before a
 * retry. A hook notes each dispatched task without executing it, so a run stays open until a test
 * marks it done; the open-run limits can thus be tested step by step. Automation services are
 * replaced by lambdas that record their calls. The retry tests reuse the same setup with a task
 * whose retry time is set by hand.
 */
#include "qiv/orchestrate/schedules/run_now.hpp"

#include <gtest/gtest.h>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/retry_check.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_agent;
using testing::add_task;
using testing::agent_of;
using testing::task_of;

// Runs go through the orchestrator's own admission on a real store.
class RunNow : public testing::ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    // The project record is in the store before the orchestrator opens on it.
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    // Reports success without doing any work, which leaves the task open and counted.
    hooks_->dispatch_ready = [this](Orchestrator&, const std::string& task) -> std::expected<void, OrchError> {
      dispatched_.push_back(task);
      return {};
    };
    auto c = config();
    c.models = models_;
    c.hooks = hooks_;
    orch_ = *Orchestrator::open(std::move(c));
    add_agent(*orch_, agent_of("writer"));
    services_ = schedule_dispatch_services();
  }

  // Creates an hourly schedule through the public operation, so it is in both the store and the
  // state. The options are given by position: missed runs, overlap, retries; an empty one keeps
  // its default.
  ScheduleRecord made(bool overlap = false) {
    When hourly;
    hourly.every_minutes = 60;
    TaskSpec spec;
    spec.objective = "report";
    auto made = schedule_create(*orch_, "writer", spec, hourly, ScheduleOptions{std::nullopt, overlap, std::nullopt});
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }

  // Sets the state directly, after which the run no longer counts as open.
  void finish(const std::string& task) {
    orch_->tasks().change(task, [](TaskRecord& record) { record.state = TaskState::done; });
  }

  std::size_t tasks_of(const std::string& schedule) {
    std::size_t n = 0;
    for (const auto& task : orch_->tasks().list()) n += task.schedule == schedule ? 1 : 0;
    return n;
  }

  // Texts such as "Tue 22:13" are local times, so the zone is pinned to UTC.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<OpeningHooks> hooks_ = std::make_shared<OpeningHooks>();
  std::vector<std::string> dispatched_;
  // Declared after the list of dispatched tasks, so it is let go first; the hook it was opened
  // with writes to that list.
  std::shared_ptr<Orchestrator> orch_;
  ScheduleDispatchServices services_;
};

TEST_F(RunNow, OneRequestTextStartsOneRun) {
  auto schedule = made();
  auto first = schedule_run(*orch_, services_, schedule.id, "press-1");
  ASSERT_TRUE(first) << first.error().message;
  // With the first run done, the open-run limit would not stop a second one. Equal ids below
  // therefore show that the receipt answered.
  finish(*first);
  auto again = schedule_run(*orch_, services_, schedule.id, "press-1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(tasks_of(schedule.id), 1u);
  // The repeated request must not dispatch the task again either.
  EXPECT_EQ(dispatched_, std::vector<std::string>{*first});
  auto receipt = find_schedule_manual_receipt(*orch_, schedule.id, "press-1");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->execution, *first);

  // The same text for another schedule is another request.
  auto other = made();
  // The schedule id is part of the key, so this text does not find the first schedule's receipt.
  auto there = schedule_run(*orch_, services_, other.id, "press-1");
  ASSERT_TRUE(there) << there.error().message;
  EXPECT_NE(*there, *first);

  // Without a text every call is a new run.
  finish(*there);
  auto a = schedule_run(*orch_, services_, other.id);
  ASSERT_TRUE(a) << a.error().message;
  finish(*a);
  auto b = schedule_run(*orch_, services_, other.id);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(*a, *b);
  // One run with the text and two without it make three tasks.
  EXPECT_EQ(tasks_of(other.id), 3u);
}

TEST_F(RunNow, OpenRunsHoldANewRunBackUnlessOverlapAllowsOne) {
  auto single = made();
  auto first = schedule_run(*orch_, services_, single.id);
  ASSERT_TRUE(first) << first.error().message;
  // Nothing has finished the first run, so the count is 1 and a schedule without overlap refuses.
  auto held = schedule_run(*orch_, services_, single.id);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "a run is still under way; wait for it to end");

  auto overlapping = made(true);
  // The first two calls see counts of 0 and 1 and pass; the third sees 2, which is refused even
  // with overlap.
  ASSERT_TRUE(schedule_run(*orch_, services_, overlapping.id));
  ASSERT_TRUE(schedule_run(*orch_, services_, overlapping.id));
  auto third = schedule_run(*orch_, services_, overlapping.id);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "a run is still under way; wait for it to end");
}

TEST_F(RunNow, APausedScheduleRunsAndStaysPaused) {
  auto schedule = made();
  ASSERT_TRUE(schedule_pause(*orch_, schedule.id));
  auto run = schedule_run(*orch_, services_, schedule.id);
  ASSERT_TRUE(run) << run.error().message;
  // The outer value is the store's answer, the inner one the record itself, read again to see what
  // was committed.
  auto stored = *find_schedule_record(*store_, "p1", schedule.id);
  EXPECT_TRUE(stored->paused);
  EXPECT_EQ(stored->last_task, *run);
  // A run on demand has no planned time, so its slot is the moment of the call; the context below
  // gives that same moment as local text.
  EXPECT_EQ(stored_task(*run)->slot, clock_.now->load());
  EXPECT_EQ(stored_task(*run)->context, "This is the run scheduled for Tue 22:13.");
}

TEST_F(RunNow, UnknownSchedulesAndAutomationSchedules) {
  // Called before any schedule is made, hence the "nothing is scheduled" ending.
  auto unknown = schedule_run(*orch_, services_, "s-00000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no schedule `s-00000000`; nothing is scheduled");

  auto owned = made();
  // Having a target is what sends the run to the automation services. The record is written
  // straight to the store, because that is where the run reads it.
  owned.target = "a-1";
  ASSERT_TRUE(store::store_record_put(*store_, kScheduleKind, owned.id, "p1", owned.write_json()));
  std::vector<std::string> asked, settled;
  services_.admit_automation_manual_run = [&](Orchestrator&, const std::string& id, const std::string& key)
      -> std::expected<std::string, OrchError> {
    asked.push_back(id + " " + key);
    return "ar-1";
  };
  services_.settle_automation_run = [&](Orchestrator&, const std::string& run) -> std::expected<void, OrchError> {
    settled.push_back(run);
    return {};
  };
  auto run = schedule_run(*orch_, services_, owned.id, "press-2");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(*run, "ar-1");
  // The request text is passed on unchanged as the automation's key.
  EXPECT_EQ(asked, std::vector<std::string>{owned.id + " press-2"});
  EXPECT_EQ(settled, std::vector<std::string>{"ar-1"});
  ASSERT_TRUE(schedule_run(*orch_, services_, owned.id));
  ASSERT_EQ(asked.size(), 2u);
  // Schedule id, one space and the 36 characters of a UUID in text form.
  EXPECT_EQ(asked[1].size(), owned.id.size() + 1 + 36);  // a fresh UUID as the key
}

class RetryWait : public RunNow {
 protected:
  // The task is always t-1, so a test needing a second one builds it itself. A running state lets
  // the tests see whether the wait queued it again.
  void waiting_task(std::optional<std::string> schedule, std::uint64_t retry_at) {
    auto task = task_of("t-1", "writer", TaskState::running);
    task.schedule = std::move(schedule);
    task.retry_at_ms = retry_at;
    add_task(*orch_, task);
  }
};

TEST_F(RetryWait, ADueRetryRunsAtOnce) {
  // A retry time equal to now already counts as due.
  waiting_task(std::nullopt, clock_.now->load());
  EXPECT_TRUE(task_retry_wait(*orch_, "t-1"));
  auto task = stored_task("t-1");
  EXPECT_FALSE(task->retry_at_ms);
  EXPECT_EQ(task->state, TaskState::running);  // never shown as waiting
}

TEST_F(RetryWait, AWaitWithoutScheduleLastsItsDelay) {
  // One millisecond ahead is enough to take the waiting path. No clock is passed, so the sleep is
  // real but short.
  waiting_task(std::nullopt, clock_.now->load() + 1);
  EXPECT_TRUE(task_retry_wait(*orch_, "t-1"));
  auto task = stored_task("t-1");
  EXPECT_FALSE(task->retry_at_ms);
  // The waiting text is set when the wait begins and is still there after it.
  EXPECT_EQ(task->waiting_on, "trying again at Tue 22:13");
}

TEST_F(RetryWait, APausedScheduleOrAnEndedTokenEndsTheWait) {
  auto schedule = made();
  waiting_task(schedule.id, clock_.now->load() + 3'600'000);
  // Paused before the wait starts, so the first check in the loop ends it and the hour is not
  // slept through.
  ASSERT_TRUE(store_pause_schedule_tx(*store_, "p1", schedule.id, orch_refusal("gone")));
  EXPECT_FALSE(task_retry_wait(*orch_, "t-1"));
  // A pause leaves a plain cancellation, with no note.
  EXPECT_EQ(orch_->tasks().stop_reason("t-1"), StopReason::cancelled());

  auto task = task_of("t-2", "writer", TaskState::running);
  task.retry_at_ms = clock_.now->load() + 3'600'000;
  add_task(*orch_, task);
  // Cancelled in advance: the wait sees the ended token before it looks at the time or at a
  // schedule.
  orch_->tasks().run_token("t-2")->cancel();
  EXPECT_FALSE(task_retry_wait(*orch_, "t-2"));
}

TEST_F(RetryWait, AnUnreadableScheduleStopsTheTaskAndSaysWhy) {
  waiting_task("s-00000009", clock_.now->load() + 3'600'000);
  // An empty object is stored under the schedule's id, so a record is found but cannot be read as
  // a schedule.
  ASSERT_TRUE(store::store_record_put(*store_, kScheduleKind, "s-00000009", "p1", Json::object()));
  // Capture starts before the wait, since the warning is logged during it.
  testing::LogCapture log;
  EXPECT_FALSE(task_retry_wait(*orch_, "t-1"));
  EXPECT_NE(log.text().find("could not read the schedule before retry: "), std::string::npos);
  const auto reason = orch_->tasks().stop_reason("t-1");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, StopKind::Cancelled);
  // The note that was logged is also kept as the stop reason, so the task itself tells why it
  // ended.
  EXPECT_TRUE(reason->note.starts_with("could not read the schedule before retry: ")) << reason->note;
}

}  // namespace
}  // namespace qiv::orchestrate

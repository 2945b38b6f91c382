/*
 * Exercises schedule dispatch by writing schedule records straight into the store, running a pass
 * at a chosen millisecond, and reading back what was submitted, noted, logged and stored. The
 * fixture replaces admission and note posting with stubs that append to its own lists, so results
 * can be compared without starting agent work. A pass takes its time as an argument, except in the
 * opening tests, which set the fixture's clock instead. Later tests cover the counting of ended
 * runs, schedules owned by an automation, and the pass begun by opening an orchestrator.
 */
#include "qiv/orchestrate/schedules/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {
namespace {

using testing::add_task;
using testing::LogCapture;
using testing::task_of;

// Together with the hour below, this makes the expected times easy to derive: the hourly cron's
// next slot is 09:00Z plus 3,600,000 ms, which is 10:00Z.
constexpr std::uint64_t kDispatchSlot = 1791190800000;  // Mon 2026-10-05T09:00Z
constexpr std::uint64_t kDispatchHour = 3'600'000;

// The stubs capture `this`, so copies of `services_` still write into this fixture's lists and
// must not be called after it is gone.
class Dispatcher : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    orch_ = open();
    // The submission is recorded before the refusal is looked at, so `submissions_` counts refused
    // attempts as well as admitted ones. Every admitted run gets the same id, "t-new".
    services_.admit_run = [this](Orchestrator&, const ScheduledSubmission& submission)
        -> std::expected<std::string, OrchError> {
      submissions_.push_back(submission);
      if (refusal_) return std::unexpected(orch_refusal(*refusal_));
      return "t-new";
    };
    services_.post_note = [this](Orchestrator&, const ScheduleRecord&, const std::string& text) {
      notes_.push_back(text);
    };
  }

  // Writes to the store alone and leaves the orchestrator's in-memory list as it was. A test that
  // needs the record in memory runs a pass first.
  ScheduleRecord stored_schedule(ScheduleRecord schedule) {
    auto created = store_create_schedule_tx(*store_, "p1", std::move(schedule));
    EXPECT_TRUE(created) << created.error().message;
    return *created;
  }

  // An hourly UTC schedule, due exactly at the slot and created one hour before it. Tests change
  // fields on the returned copy before storing it.
  static ScheduleRecord hourly(std::string id = "s-00000001") {
    ScheduleRecord schedule;
    schedule.id = std::move(id);
    schedule.project = "p1";
    schedule.agent = "writer";
    schedule.task.objective = "report";
    schedule.when.cron = "0 * * * *";
    schedule.when.tz = "UTC";
    schedule.says = "every hour";
    schedule.next_ms = kDispatchSlot;
    schedule.created_ms = kDispatchSlot - kDispatchHour;
    return schedule;
  }

  // Reads the store rather than the orchestrator's memory, so it shows what was really committed.
  // The result is empty when the record has been removed.
  std::optional<ScheduleRecord> in_store(std::string_view id) {
    return *find_schedule_record(*store_, "p1", id);
  }

  // Adds a running task that carries the schedule's id, which is what makes that schedule look as
  // if its previous run is still open.
  void open_run(std::string id, std::string schedule) {
    auto task = task_of(std::move(id), "writer", TaskState::running);
    task.schedule = std::move(schedule);
    add_task(*orch_, task);
  }

  // Pins the computer's zone to UTC, since the expected texts contain local times and would
  // otherwise change with the machine the tests run on.
  tz::ScopedComputerZone computer_{*tz::find_zone("UTC")};
  std::shared_ptr<Orchestrator> orch_;
  ScheduleDispatchServices services_;
  std::vector<ScheduledSubmission> submissions_;
  std::vector<std::string> notes_;
  // When set, the admission stub refuses with this text; when empty, it admits.
  std::optional<std::string> refusal_;
};

TEST_F(Dispatcher, ADueSlotGoesToAdmission) {
  stored_schedule(hourly());
  auto late = hourly("s-00000002");
  late.when.tz = "Europe/Madrid";
  stored_schedule(late);
  auto waiting = hourly("s-00000003");
  // Due at 09:16, while the pass below runs one millisecond after 09:15, so this record must stay
  // out of the results.
  waiting.next_ms = kDispatchSlot + 16 * 60'000;
  stored_schedule(waiting);
  const auto now = kDispatchSlot + 15 * 60'000 + 1;
  EXPECT_EQ(dispatch_due_schedules(*orch_, services_, now), (std::vector<std::string>{"t-new", "t-new"}));
  ASSERT_EQ(submissions_.size(), 2u);
  EXPECT_EQ(submissions_[0].agent, "writer");
  // The request joins the schedule id and the slot, not the time of the pass. A late or repeated
  // start of the same slot therefore carries the same request.
  EXPECT_EQ(submissions_[0].request, "s-00000001/1791190800000");
  // The same instant is described in each schedule's own zone: 09:00Z reads as 09:00 in UTC and as
  // 11:00 CEST in Madrid, and the late start shifts in the same way.
  EXPECT_EQ(submissions_[0].spec.context,
            "This is the run scheduled for Mon 09:00 (UTC). It starts late, at Mon 09:15: nothing ran at that time.");
  EXPECT_EQ(submissions_[1].spec.context,
            "This is the run scheduled for Mon 11:00 CEST. It starts late, at Mon 11:15 CEST: nothing ran at that time.");
  EXPECT_EQ(submissions_[0].spec.max_attempts, 3u);
  // All three records are listed in memory, including the one that was not due, although the test
  // wrote them to the store alone.
  EXPECT_EQ(orch_->schedules().list().size(), 3u);
}

TEST_F(Dispatcher, SlotsThatDoNotRunAreWrittenBack) {
  stored_schedule(hourly());
  auto missed = hourly("s-00000002");
  // Two reasons for not running are set up side by side: this schedule lets a missed slot go, and
  // the first one still has a run open.
  missed.if_missed = IfMissed::skip;
  missed.when.once = true;
  missed.task.report_to = "c-1";
  stored_schedule(missed);
  open_run("t-1", "s-00000001");
  const auto now = kDispatchSlot + 15 * 60'000 + 1;
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services_, now).empty());
  EXPECT_TRUE(submissions_.empty());
  auto skipped = *in_store("s-00000001");
  EXPECT_EQ(skipped.skipped, 1u);
  // The slot after 09:00 is 10:00, which is still ahead at 09:15, so the skipped schedule moves on
  // by exactly one hour.
  EXPECT_EQ(skipped.next_ms, kDispatchSlot + kDispatchHour);
  EXPECT_EQ(skipped.version, 1u);
  // A one-time schedule whose only slot was let go is finished with.
  EXPECT_FALSE(in_store("s-00000002"));
  EXPECT_FALSE(orch_->schedules().get("s-00000002").has_value());
  EXPECT_EQ(notes_, std::vector<std::string>{
                        "Did not run: nothing was running at Mon 09:00, and this schedule lets a missed run go."});
}

TEST_F(Dispatcher, AStopBetweenTheReadAndTheSwapStands) {
  stored_schedule(hourly());
  open_run("t-1", "s-00000001");
  LogCapture log;
  // This hook runs after the pass has read the record and before it writes the skipped slot back.
  // Removing the record here makes that write find nothing, and the pass must not bring the
  // schedule back.
  services_.after_read = [this] { ASSERT_TRUE(*store_remove_schedule_tx(*store_, "p1", "s-00000001")); };
  dispatch_due_schedules(*orch_, services_, kDispatchSlot);
  EXPECT_FALSE(in_store("s-00000001"));
  const auto text = log.text();
  EXPECT_NE(text.find("could not retain schedule change"), std::string::npos) << text;
  EXPECT_NE(text.find("the schedule is unavailable"), std::string::npos) << text;
}

TEST_F(Dispatcher, FailedStartsAreRecordedForARetry) {
  stored_schedule(hourly());
  refusal_ = "this work is busy; wait for its answer";
  LogCapture log;
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services_, kDispatchSlot).empty());
  auto schedule = *in_store("s-00000001");
  EXPECT_EQ(schedule.admission_error, "this work is busy; wait for its answer");
  EXPECT_EQ(schedule.admission_failures, 1u);
  // The first refusal puts the retry 300,000 ms, or five minutes, after the pass. The slot itself
  // stays at 09:00, so the retry is for the same run.
  EXPECT_EQ(schedule.admission_retry_ms, kDispatchSlot + 300'000);
  EXPECT_EQ(schedule.next_ms, kDispatchSlot);
  EXPECT_NE(log.text().find("a scheduled run could not start"), std::string::npos);
  // Not due again before the retry time.
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services_, kDispatchSlot + 299'999).empty());
  EXPECT_EQ(submissions_.size(), 1u);
  dispatch_due_schedules(*orch_, services_, kDispatchSlot + 300'000);
  // The second refusal, at five minutes past the slot, waits 600,000 ms more: 300,000 + 600,000
  // gives 900,000 after the slot. The third refusal pauses the schedule instead of setting another
  // retry.
  EXPECT_EQ(in_store("s-00000001")->admission_retry_ms, kDispatchSlot + 900'000);
  dispatch_due_schedules(*orch_, services_, kDispatchSlot + 900'000);
  EXPECT_TRUE(in_store("s-00000001")->paused);
  EXPECT_EQ(submissions_.size(), 3u);
}

TEST_F(Dispatcher, ThreeFailedRunsPause) {
  auto schedule = hourly();
  // The count is already at three when the pass begins, so the slot must pause the schedule rather
  // than start a fourth run.
  schedule.failures = 3;
  stored_schedule(schedule);
  // Subscribed before the pass, so that the change event it emits is in the feed when it is
  // drained.
  auto feed = orch_->events().subscribe();
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services_, kDispatchSlot).empty());
  auto paused = *in_store("s-00000001");
  EXPECT_TRUE(paused.paused);
  EXPECT_FALSE(paused.next_ms);
  EXPECT_EQ(notes_, std::vector<std::string>{
                        "Paused after 3 runs in a row did not finish. Ask to resume it when the cause is fixed."});
  bool changed = false;
  for (const auto& event : testing::drain(feed)) changed |= std::holds_alternative<ev::ScheduleChanged>(event.kind);
  EXPECT_TRUE(changed);
}

TEST_F(Dispatcher, AStoreReadFailureFiresNothing) {
  stored_schedule(hourly());
  // One millisecond before the slot nothing is due, but the pass still loads the record into
  // memory. That gives the failed read below a known list to leave unchanged.
  dispatch_due_schedules(*orch_, services_, kDispatchSlot - 1);
  ASSERT_EQ(orch_->schedules().list().size(), 1u);
  // An empty object cannot be read as a schedule. One such record fails the whole read, so even
  // the healthy schedule that is due does not fire.
  ASSERT_TRUE(store::store_record_put(*store_, std::string(kScheduleKind), "s-broken", "p1", Json::object()));
  LogCapture log;
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services_, kDispatchSlot).empty());
  EXPECT_TRUE(submissions_.empty());
  EXPECT_EQ(orch_->schedules().list().size(), 1u);
  EXPECT_NE(log.text().find("could not read schedules before dispatch"), std::string::npos);
  // The log names the error's kind, not only its text.
  EXPECT_NE(log.text().find("Json("), std::string::npos) << log.text();
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

// The round is given no time, so the submission's `now_ms` shows that it came from the
// orchestrator's clock.
TEST_F(Dispatcher, TheOpeningRoundPassesAtTheOrchestratorsClock) {
  stored_schedule(hourly());
  clock_.now->store(kDispatchSlot);
  auto round = schedule_dispatch_round(std::make_shared<const ScheduleDispatchServices>(services_));
  round(*orch_, {});
  EXPECT_EQ(submissions_.size(), 1u);
  EXPECT_EQ(submissions_[0].now_ms, kDispatchSlot);
}

TEST_F(Dispatcher, EndedRunsAreCountedOnTheirSchedule) {
  auto schedule = hourly();
  // A run's end is counted only when the run is the schedule's `last_task`. Below, t-2 fails but
  // is not that run, so its failure changes nothing.
  schedule.last_task = "t-3";
  schedule.failures = 2;
  stored_schedule(schedule);
  dispatch_due_schedules(*orch_, services_, kDispatchSlot - 1);  // loads the state
  auto other = task_of("t-2", "writer", TaskState::failed);
  other.schedule = "s-00000001";
  schedule_note_run_end(*orch_, services_, other);
  EXPECT_EQ(in_store("s-00000001")->version, 0u);  // not its last run: nothing written

  auto cancelled = task_of("t-3", "writer", TaskState::cancelled);
  cancelled.schedule = "s-00000001";
  schedule_note_run_end(*orch_, services_, cancelled);
  auto stored = *in_store("s-00000001");
  // `counted` names the run whose end has been taken into account. It is written even for a
  // cancelled run, which is why the version rises while the failure count stays at two.
  EXPECT_EQ(stored.counted, "t-3");
  EXPECT_EQ(stored.failures, 2u);  // a cancelled run leaves the count
  EXPECT_EQ(stored.version, 1u);

  auto again = hourly("s-00000002");
  again.last_task = "t-4";
  again.failures = 2;
  stored_schedule(again);
  // The second schedule was written to the store alone, so another pass before its slot loads it.
  // The failed run then takes the count from two to three, which pauses the schedule and posts one
  // note.
  dispatch_due_schedules(*orch_, services_, kDispatchSlot - 1);
  auto failed = task_of("t-4", "writer", TaskState::failed);
  failed.schedule = "s-00000002";
  schedule_note_run_end(*orch_, services_, failed);
  auto paused = *in_store("s-00000002");
  EXPECT_TRUE(paused.paused);
  EXPECT_FALSE(paused.next_ms);
  EXPECT_EQ(paused.failures, 3u);
  EXPECT_EQ(notes_.size(), 1u);
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

// A schedule with a `target` and no agent belongs to an automation. The pass must find the
// definition, follow its `activation` to the prepared record, and hand that to the automation
// hooks instead of `admit_run`.
TEST_F(Dispatcher, AutomationSlotsGoToTheAutomationSide) {
  Definition definition;
  definition.id = "a-1";
  definition.project = "p1";
  definition.enabled = true;
  definition.active_revision = 1;
  definition.activation = "ag-1";
  Activation activation;
  activation.id = "ag-1";
  activation.revision = 1;
  activation.phase = ActivationPhase::active;
  ASSERT_TRUE(store::store_record_put(*store_, kDefinitionKind, "a-1", "p1", rec::write_value(definition)));
  ASSERT_TRUE(store::store_record_put(*store_, kActivationKind, "ag-1", "p1",
                                      rec::write_value(PreparedActivation{activation, {}})));
  auto owned = hourly();
  owned.agent.clear();
  owned.target = "a-1";
  stored_schedule(owned);
  std::vector<std::string> settled;
  services_.admit_automation_run = [](Orchestrator&, const ScheduleRecord& schedule, const PreparedActivation& bound,
                                      std::uint64_t) -> std::expected<std::string, OrchError> {
    // The id is built from both arguments, so the expected "r-s-00000001-ag-1" proves that the
    // right schedule and the right activation reached admission.
    return "r-" + schedule.id + "-" + bound.value.id;
  };
  services_.settle_automation_run = [&](Orchestrator&, const std::string& run) -> std::expected<void, OrchError> {
    settled.push_back(run);
    return {};
  };
  EXPECT_EQ(dispatch_due_schedules(*orch_, services_, kDispatchSlot), std::vector<std::string>{"r-s-00000001-ag-1"});
  // Settling receives the id that admission returned, so admission has to come first.
  EXPECT_EQ(settled, std::vector<std::string>{"r-s-00000001-ag-1"});
  EXPECT_TRUE(submissions_.empty());

  LogCapture log;
  // The first stub left the stored slot unchanged, so the same record is due again for this
  // refused attempt.
  services_.admit_automation_run = [](Orchestrator&, const ScheduleRecord&, const PreparedActivation&,
                                      std::uint64_t) -> std::expected<std::string, OrchError> {
    return std::unexpected(orch_refusal("the automation is disabled"));
  };
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services_, kDispatchSlot).empty());
  EXPECT_NE(log.text().find("could not admit scheduled automation"), std::string::npos);
  EXPECT_EQ(in_store("s-00000001")->next_ms, kDispatchSlot);  // the same slot is looked at again
}

TEST_F(Dispatcher, TheOpeningStartsTheFirstPassAtOnce) {
  stored_schedule(hourly());
  clock_.now->store(kDispatchSlot);
  std::promise<void> passed;
  auto services = std::make_shared<ScheduleDispatchServices>(services_);
  // Pruning serves as the signal that the pass has got past admission. Waiting on the future also
  // orders the background thread's write to `submissions_` before the read below.
  services->prune_tasks = [&passed](Orchestrator&, const std::string&) { passed.set_value(); };
  ThreadSet threads;
  auto c = config();
  c.threads = &threads;
  c.hooks = std::make_shared<OpeningHooks>(with_schedule_dispatch({}, services));
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened);
  passed.get_future().wait();
  EXPECT_EQ(submissions_.size(), 1u);
  // Shut down here, while the promise and the services that the hooks refer to are still alive.
  threads.shutdown();
}

}  // namespace
}  // namespace qiv::orchestrate

/*
 * Checks claiming, cancelling and delivering runs against a real store, and the two functions that
 * look at a task's calls. The run fixtures admit a run, rewrite its stored record to the state a
 * stopped process would leave, then settle or finish it and read back both the store and the
 * orchestrator's memory. RunDelivery builds on RunSettlement because a run must be claimed before
 * its result can be delivered. TaskCalls stands apart, with a single task that belongs to no run.
 */
#include "qiv/orchestrate/automation/run_settlement.hpp"

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/automation/result_delivery.hpp"
#include "qiv/orchestrate/automation/run_driver.hpp"
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/execution/turn_conversation.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

namespace qiv::orchestrate {
namespace {

using testing::RunRecord;

// One step aimed at a named agent; its id s1 and the name writer are what later tests look for.
constexpr std::string_view kSettlementAgentStep = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go"}}])";

class RunSettlement : public testing::RunFixture {
 protected:
  // The same pid with another start: the process that wrote it is gone.
  static RunOwner dead_owner() {
    // Adding 1 to the real start makes the pid exist while the identity does not match, so the
    // owner counts as dead without ending a process.
    return RunOwner{"old-runtime", current_process_id(), current_process_start().value_or(0) + 1};
  }

  std::expected<Settled, OrchError> settle(std::string_view id) {
    // Settling needs an open transaction, so the test supplies the one that a caller would.
    return store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return settle_automation_turn_results_txn(tx, this_runtime(*orch_), id, orch_->now_ms());
    });
  }

  // A run of the agent step whose step was running when its owner died.
  std::string cut_off_run() {
    const auto id = admit(kSettlementAgentStep);
    change(id, [](RunRecord& r) {
      r.phase = RunPhase::running;
      r.owner = dead_owner();
      r.steps[0].phase = StepPhase::running;
    });
    return id;
  }

  // Stores a call under the key that step_may_resume builds for a step without a receipt; with
  // another key or scope the call would not be found.
  void record_call(const RunRecord& run, RiskTier risk, InvocationStatus status,
                   std::optional<ExternalEffectState> effect = std::nullopt) {
    auto call = Invocation::make("files.write", risk, testing::json("{}"));
    call.status = status;
    call.work = step_work_key(run.id, run.steps[0].id);
    if (effect) call.effect = ExternalEffect{"e-1", *effect, false, std::nullopt};
    ASSERT_TRUE(store::store_invocation_insert(*store_, run.steps[0].scope, call));
  }

  // An empty result is enough, because only its presence is tested.
  void retain_result(const RunRecord& run) {
    put(kTurnResultKind, step_work_key(run.id, run.steps[0].id), SavedResult{});
  }

  // Closes the run so that the schedule admits the next one.
  void close(std::string_view id) { change(id, [](RunRecord& r) { r.phase = RunPhase::completed; }); }
};

// Runs each row on a fresh cut-off run. Rows differ in the evidence left behind, and claimed says
// whether that evidence lets the step go on.
TEST_F(RunSettlement, ACutOffStepIsTakenUpOnlyWhenNothingMayHaveHappenedUnseen) {
  struct Case {
    std::string name;
    std::function<void(const RunRecord&)> arrange;
    bool claimed;
  };
  const std::vector<Case> cases = {
      {"no call at all", [](const RunRecord&) {}, false},
      {"its turn result kept", [this](const RunRecord& r) { retain_result(r); }, true},
      {"kept result beside a running call",
       [this](const RunRecord& r) {
         // The kept result must win although the running change would block the claim by itself.
         retain_result(r);
         record_call(r, RiskTier::mutate, InvocationStatus::running);
       },
       true},
      {"a failed read", [this](const RunRecord& r) { record_call(r, RiskTier::read, InvocationStatus::failed); },
       true},
      {"a finished change", [this](const RunRecord& r) { record_call(r, RiskTier::mutate, InvocationStatus::ok); },
       true},
      {"a running read", [this](const RunRecord& r) { record_call(r, RiskTier::read, InvocationStatus::running); },
       false},
      {"a failed change",
       [this](const RunRecord& r) { record_call(r, RiskTier::mutate, InvocationStatus::failed); }, false},
      {"a change with an unconfirmed effect",
       [this](const RunRecord& r) {
         record_call(r, RiskTier::mutate, InvocationStatus::ok, ExternalEffectState::unconfirmed);
       },
       false},
      {"an open delegated task of the step",
       [this](const RunRecord& r) {
         // The finished change would allow the claim, so the refusal can only come from the open
         // task added below.
         record_call(r, RiskTier::mutate, InvocationStatus::ok);
         auto task = testing::task_of("t-child", "helper", TaskState::queued);
         task.run = r.id;
         // Run, step and parent must all be set: without any one of them the task would not count
         // as open delegated work of this step.
         task.execution_step = "s1";
         task.parent = "t-parent";
         put(kTaskRecordKind, "t-child", task);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = cut_off_run();
    // Reads the run back after it was changed, so the evidence uses its stored step id and scope.
    c.arrange(run(id));
    auto settled = settle(id);
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(settled->claimed, c.claimed);
    // Read from the store rather than taken from the result, to show that the decision was saved.
    const RunRecord stored = run(id);
    if (c.claimed) {
      EXPECT_EQ(stored.phase, RunPhase::running);
      EXPECT_EQ(stored.owner->token, orch_->owner_id());
      EXPECT_EQ(stored.owner->pid_start, current_process_start());
      EXPECT_EQ(stored.steps[0].phase, StepPhase::running);  // the driver takes it up
    } else {
      EXPECT_EQ(stored.phase, RunPhase::interrupted);
      EXPECT_EQ(stored.error, kRunInterruptedError);
      EXPECT_FALSE(stored.owner);
    }
    // The child task has a fixed id and would linger into later rows. Deleting it must also
    // succeed in rows that did not add it, as value() would throw otherwise.
    store::store_record_delete(*store_, kTaskRecordKind, "t-child").value();
    close(id);
  }
}

// A real waiting child supplies a live pid. With its true start the owner is alive and the run
// stays; with the start moved by 1 the same pid belongs to someone else and the run is claimed.
TEST_F(RunSettlement, AProcessThatNowHoldsADeadOwnersPidDoesNotKeepItsRun) {
  qiv::testing::WaitingChild child;
  const auto stamp = process_start_of(child.pid());
  ASSERT_TRUE(stamp);
  for (const bool same_instance : {true, false}) {
    SCOPED_TRACE(same_instance);
    const auto id = admit(kSettlementAgentStep);
    change(id, [&](RunRecord& r) {
      r.phase = RunPhase::running;
      r.owner = RunOwner{"child-runtime", child.pid(), same_instance ? *stamp : *stamp + 1};
    });
    auto settled = settle(id);
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(settled->claimed, !same_instance);
    close(id);
  }
}

// Follows one run through both outcomes: interrupted while there is no evidence, then claimed once
// a result is kept, with the earlier error removed.
TEST_F(RunSettlement, AnInterruptedRunIsClaimedOnceItsStepCanResume) {
  const auto id = cut_off_run();
  ASSERT_FALSE(settle(id)->claimed);
  EXPECT_EQ(run(id).phase, RunPhase::interrupted);
  // Settling again changes nothing while the cause stays.
  ASSERT_FALSE(settle(id)->claimed);
  retain_result(run(id));
  ASSERT_TRUE(settle(id)->claimed);
  EXPECT_EQ(run(id).phase, RunPhase::running);
  EXPECT_FALSE(run(id).error);
}

// Rewrites one run with each pair and expects owner and phase to survive. The first two owners are
// alive; the last two are dead, but their runs have ended.
TEST_F(RunSettlement, LiveAndFinishedRunsAreLeftAlone) {
  qiv::testing::WaitingChild child;
  const auto id = admit(kSettlementAgentStep);
  // The first pair shows that a runtime does not claim its own run again, so no second driver is
  // started. The second shows that waiting for approval is left to its live owner.
  const std::vector<std::pair<RunOwner, RunPhase>> untouched = {
      {this_runtime(*orch_), RunPhase::running},
      {RunOwner{"child", child.pid(), process_start_of(child.pid())}, RunPhase::waiting_approval},
      {dead_owner(), RunPhase::completed},
      {dead_owner(), RunPhase::cancelled},
  };
  for (const auto& [owner, phase] : untouched) {
    change(id, [&](RunRecord& r) {
      r.owner = owner;
      r.phase = phase;
    });
    auto settled = settle(id);
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_FALSE(settled->claimed);
    EXPECT_EQ(run(id).owner->token, owner.token);
    EXPECT_EQ(run(id).phase, phase);
  }
  // An unknown id is an error and not an unclaimed run.
  EXPECT_EQ(settle("ar-none").error().message, "the automation execution is unavailable");
}

// A run just admitted has no owner, so it is cancelled on the spot and does not wait for a driver.
TEST_F(RunSettlement, CancellingAWorkItemsRun) {
  auto feed = orch_->events().subscribe();
  const auto orphaned = admit(kSettlementAgentStep);
  // Drops the events of the admission, so that the two counted below come from the cancellation
  // alone.
  testing::drain(feed);
  auto cancelled = cancel_work_item_run(*orch_, orphaned);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled->phase, RunPhase::cancelled);
  EXPECT_TRUE(cancelled->cancel_requested);
  const auto item = get<WorkItem>(kWorkItemKind, cancelled->work);
  EXPECT_EQ(item->state, WorkState::todo);
  EXPECT_FALSE(item->blocked);
  // Equal times show that the item in memory is the one that was stored.
  EXPECT_EQ(orch_->work().item(item->id).value().updated_ms, item->updated_ms);
  auto events = testing::drain(feed);
  // The work item's event comes before the run's.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::Work>(events[0].kind));
  EXPECT_EQ(std::get<ev::Automation>(events[1].kind).run, orphaned);

  // A finished run stays as it was.
  auto again = cancel_work_item_run(*orch_, orphaned);
  ASSERT_TRUE(again);
  // An unchanged time shows that the second request did not save the run again.
  EXPECT_EQ(again->updated_ms, cancelled->updated_ms);
}

class RunDelivery : public RunSettlement {
 protected:
  // A run claimed by this runtime, ready to be finished.
  std::string claimed_run(std::string_view steps = kSettlementAgentStep, std::optional<LegacyPolicies> legacy = std::nullopt,
                          std::string_view name = "Hourly") {
    const auto id = admit(steps, std::move(legacy), name);
    // The claim makes this runtime the owner, without which delivery is refused. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(settle(id)->claimed);
    return id;
  }
  std::expected<void, OrchError> finish(std::string_view id, RunPhase phase,
                                        std::optional<std::string> error = std::nullopt) {
    // Passes no deliverer, so report posts stay pending and can be read as they were stored.
    return deliver_run_result(*orch_, id, phase, std::move(error));
  }
};

// Policies that ask for a report; without report_to the run would leave no post. The conversation
// need not exist as long as nothing is sent.
LegacyPolicies reporting() {
  LegacyPolicies legacy;
  legacy.schedule = "s-00000001";
  legacy.step = "s1";
  legacy.report_to = "c-report";
  return legacy;
}

// Asks for failed with "boom" on a run marked for cancellation, and expects the mark to win for
// run, step, queued task and work item.
TEST_F(RunDelivery, ACancelledRunEndsCancelledWithItsStepAndOpenTasks) {
  qiv::testing::WaitingChild child;
  const auto id = claimed_run();
  change(id, [](RunRecord& r) {
    r.cancel_requested = true;
    r.steps[0].phase = StepPhase::running;
  });
  auto queued = testing::task_of("t-queued", "writer", TaskState::queued);
  queued.run = id;
  testing::add_task(*orch_, queued);
  auto held = testing::task_of("t-held", "writer", TaskState::running);
  held.run = id;
  // Owner, pid and start of a living child together make this task count as held, which is what
  // keeps it out of the clean-up.
  held.execution_owner = "child";
  held.pid = child.pid();
  held.pid_start = process_start_of(child.pid());
  put(kTaskRecordKind, "t-held", held);

  ASSERT_TRUE(finish(id, RunPhase::failed, "boom"));
  const RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::cancelled);
  // The "boom" passed in is dropped along with the failed phase.
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.steps[0].phase, StepPhase::cancelled);
  const auto task = stored_task("t-queued");
  EXPECT_EQ(task->state, TaskState::cancelled);
  // The run ended without an error, so the task gets the fallback text.
  EXPECT_EQ(task->error, "the parent execution ended before this task started");
  EXPECT_EQ(orch_->tasks().get("t-queued").value().state, TaskState::cancelled);
  EXPECT_EQ(stored_task("t-held")->state, TaskState::running);  // a live process finishes it
  const auto item = get<WorkItem>(kWorkItemKind, done.work);
  EXPECT_EQ(item->state, WorkState::todo);
  EXPECT_FALSE(item->blocked);
}

// Covers the default reason when no error is given, output placed before a reason, and plain
// output for a completed run.
TEST_F(RunDelivery, ReportPostsOfFailedAndCompletedRuns) {
  struct Case {
    RunPhase phase;
    std::optional<std::string> error;
    std::string output;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RunPhase::failed, std::nullopt, "", "Could not finish: The execution stopped"},
      {RunPhase::failed, "boom", "Partial", "Partial\n\nCould not finish: boom"},
      {RunPhase::completed, std::nullopt, "All done", "All done"},
  };
  // One letter above the limit of 80, the shortest name that gets cut.
  const std::string long_name(81, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = claimed_run(kSettlementAgentStep, reporting(), long_name);
    change(id, [&](RunRecord& r) { r.output.text = c.output; });
    ASSERT_TRUE(finish(id, c.phase, c.error));
    const auto post = get<ReportDelivery>(kReportPostKind, id);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->text, c.text);
    EXPECT_EQ(post->ok, c.phase == RunPhase::completed);
    EXPECT_EQ(post->from, "writer");  // the first step's named agent
    // The three escaped bytes are the ellipsis in UTF-8, added after the 80 letters that are kept.
    EXPECT_EQ(post->title, std::string(80, 'n') + "\xe2\x80\xa6");
    const auto item = get<WorkItem>(kWorkItemKind, run(id).work);
    EXPECT_EQ(item->state, c.phase == RunPhase::completed ? WorkState::done : WorkState::todo);
    // The item carries the run's own error, so a failure without one leaves it unblocked, even
    // though the report still names a default reason.
    EXPECT_EQ(item->blocked, c.error);
  }
}

TEST_F(RunDelivery, ARunReportsIntoItsConversationOnceAlsoWhenSettledTwice) {
  const auto conversation = session_insert_new(*store_, "p1");
  ASSERT_TRUE(conversation) << conversation.error().message;
  auto legacy = reporting();
  // The post goes to a conversation that exists, because sending to a missing one would leave it
  // pending.
  legacy.report_to = conversation->id;
  const auto id = claimed_run(kSettlementAgentStep, legacy, "Tea report");
  change(id, [](RunRecord& r) { r.output.text = "Tea is ready"; });
  // The second round still owns the run and settles it again. The stored post keeps a new one from
  // being written, so the stream must hold a single entry.
  for (int settled = 0; settled < 2; ++settled) {
    ASSERT_TRUE(deliver_run_result(*orch_, id, RunPhase::completed, std::nullopt, automation_result_deliver));
  }
  const auto posts =
      store::store_events_after(*store_, store::session_posts_stream(conversation->id), 0, 10).value();
  ASSERT_EQ(posts.size(), 1u);
  const auto post = Post::from_json(posts[0].value).value();
  EXPECT_EQ(post.from, "writer");
  EXPECT_EQ(post.title, "Tea report");
  EXPECT_EQ(post.text, "Tea is ready");
  EXPECT_TRUE(post.ok);
  EXPECT_EQ(get<ReportDelivery>(kReportPostKind, id)->state, "delivered");
}

// Shows that a report left behind by a settlement without a deliverer is picked up by the next
// dispatcher pass, though that pass starts no run.
TEST_F(RunDelivery, EachDispatcherPassDeliversTheReportsThatAreDue) {
  const auto conversation = session_insert_new(*store_, "p1");
  ASSERT_TRUE(conversation) << conversation.error().message;
  auto legacy = reporting();
  legacy.report_to = conversation->id;
  const auto id = claimed_run(kSettlementAgentStep, legacy);
  ASSERT_TRUE(finish(id, RunPhase::completed));  // its post left pending
  ASSERT_EQ(get<ReportDelivery>(kReportPostKind, id)->state, "pending");

  auto services = schedule_dispatch_services();
  RunDriverServices driving;
  // The dispatcher reaches the deliverer through the driver services; leaving it unset would give
  // the pass nothing to send with.
  driving.deliver_reports = automation_result_deliver;
  with_run_drivers(services, std::make_shared<RunDrivers>(threads_, driving));
  EXPECT_TRUE(dispatch_due_schedules(*orch_, services, orch_->now_ms()).empty());
  EXPECT_EQ(get<ReportDelivery>(kReportPostKind, id)->state, "delivered");
  EXPECT_EQ(store::store_events_after(*store_, store::session_posts_stream(conversation->id), 0, 10).value().size(), 1u);
}

// A failed sending is not an error of the pass: the post stays pending, counts the attempt and
// gets a time for the next one.
TEST_F(RunDelivery, APostIntoAMissingConversationIsTriedAgainLater) {
  auto legacy = reporting();
  legacy.report_to = "c-gone";
  const auto id = claimed_run(kSettlementAgentStep, legacy);
  ASSERT_TRUE(finish(id, RunPhase::completed));
  // Taken before the pass; the exact sum below holds only while the fixture's clock stands still.
  const std::uint64_t now = orch_->now_ms();
  ASSERT_TRUE(automation_result_deliver(*orch_));
  auto post = get<ReportDelivery>(kReportPostKind, id);
  EXPECT_EQ(post->state, "pending");
  EXPECT_EQ(post->attempts, 1u);
  EXPECT_EQ(post->retry_ms, now + 5000);
  EXPECT_TRUE(post->error);
  // Not due yet: the next pass leaves it alone.
  ASSERT_TRUE(automation_result_deliver(*orch_));
  EXPECT_EQ(get<ReportDelivery>(kReportPostKind, id)->attempts, 1u);
  // The wait starts at 5,000 ms and doubles: attempt 2 gives 10,000, attempt 8 gives 5,000 times
  // 128, or 640,000, and attempt 30 no more than that.
  EXPECT_EQ(result_post_retry_ms(now, 2), now + 10'000);
  EXPECT_EQ(result_post_retry_ms(now, 8), now + 640'000);
  EXPECT_EQ(result_post_retry_ms(now, 30), now + 640'000);
  // Close to the largest time the sum stops at the maximum and does not wrap to a time in the
  // past.
  EXPECT_EQ(result_post_retry_ms(UINT64_MAX - 1, 1), UINT64_MAX);
}

// The completed run in third place takes the count from 2 back to 0, so it needs three further
// failures, 1, 2 and 3, before the pause.
TEST_F(RunDelivery, ThreeFailedScheduledRunsInARowPauseTheSchedule) {
  const std::vector<std::pair<RunPhase, std::uint32_t>> runs = {
      {RunPhase::failed, 1}, {RunPhase::failed, 2}, {RunPhase::completed, 0},
      {RunPhase::failed, 1}, {RunPhase::failed, 2}, {RunPhase::failed, 3}};
  for (const auto& [phase, failures] : runs) {
    // A new run per round; the one before has ended by then, which lets the schedule admit
    // another.
    const auto id = claimed_run();
    ASSERT_TRUE(finish(id, phase, phase == RunPhase::failed ? std::optional<std::string>("boom") : std::nullopt));
    const auto schedule = get<ScheduleRecord>(kScheduleKind, "s-00000001");
    EXPECT_EQ(schedule->failures, failures);
    EXPECT_EQ(schedule->counted, id);
    // The copy in memory must follow the stored count in each round.
    EXPECT_EQ(orch_->schedules().get("s-00000001").value().failures, failures);
  }
  const auto schedule = get<ScheduleRecord>(kScheduleKind, "s-00000001");
  EXPECT_TRUE(schedule->paused);
  EXPECT_FALSE(schedule->next_ms);
  // The pause also switches off the automation itself.
  EXPECT_FALSE(get<Definition>(kDefinitionKind, "a-1")->enabled);
}

TEST_F(RunDelivery, OnlyTheOwnerFinishesARun) {
  // Admitted but not settled, so the run has no owner; delivery refuses that just as it refuses a
  // foreign owner.
  const auto id = admit(kSettlementAgentStep);
  EXPECT_EQ(finish(id, RunPhase::completed).error().message, "another runtime owns this execution");
  EXPECT_EQ(run(id).phase, RunPhase::pending);
  EXPECT_EQ(finish("ar-none", RunPhase::completed).error().message, "the automation execution is unavailable");
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

// Holds one submitted task, t1, and stores calls and files for it directly, so no agent has to
// run.
class TaskCalls : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
    orch_ = open();
    testing::add_agent(*orch_, testing::agent_of("writer"));
    auto task = testing::task_of("t1", "writer", TaskState::queued);
    // Submission and attempt count are both needed: without either, check_interrupted_task_calls
    // returns before it reads a call.
    task.submission = "wr-1";
    task.attempts = 1;
    testing::add_task(*orch_, task);
  }

  void call(RiskTier risk, InvocationStatus status, std::optional<std::string> error = std::nullopt,
            std::vector<std::string> produced = {}) {
    auto made = Invocation::make("files.write", risk, testing::json("{}"));
    made.status = status;
    made.error = std::move(error);
    // The calls are looked up by this id, within the scope p1 that the insert below uses.
    made.work = "t1";
    made.produced = std::move(produced);
    ASSERT_TRUE(store::store_invocation_insert(*store_, "p1", made));
  }

  // The meta value decides whether the file counts as a snapshot taken before a change; the
  // default marks nothing.
  void artifact(std::string id, Json meta = nullptr) {
    auto a = Artifact::make(std::move(id), "out.md", artifact_kind::Text{}, 3, provenance::Ingested{"x"});
    a.meta = std::move(meta);
    ASSERT_TRUE(store::store_artifact_put(*store_, "p1", a));
  }

  // Folds success and refusal into one string, so a failed check shows the message.
  std::string check() {
    auto checked = check_interrupted_task_calls(*orch_, "t1");
    return checked ? "ok" : checked.error().message;
  }

  std::shared_ptr<Orchestrator> orch_;
};

TEST_F(TaskCalls, AChangeCutOffByAStopHoldsTheTaskBack) {
  // Neither a running read nor a finished change leaves a change in doubt, so the first check
  // passes.
  call(RiskTier::read, InvocationStatus::running);
  call(RiskTier::mutate, InvocationStatus::ok);
  EXPECT_EQ(check(), "ok");
  // The text has to match the interruption error word for word; a different error on a failed
  // change would let the task go on.
  call(RiskTier::mutate, InvocationStatus::failed, "interrupted: the process stopped before this call finished");
  EXPECT_EQ(check(), "files.write may already have happened; check its result before continuing this work");
  // A task not yet attempted has nothing to look at.
  orch_->tasks().change("t1", [](TaskRecord& t) { t.attempts = 0; });
  // The doubtful call is still stored, so the pass comes from the attempt count alone.
  EXPECT_EQ(check(), "ok");
  EXPECT_EQ(check_interrupted_task_calls(*orch_, "t9").error().message, "no task `t9`");
}

// Two calls name a1 and one also names the snapshot a2, yet a single output is expected: the
// snapshot is left out and the repeat ignored.
TEST_F(TaskCalls, OutputsRebuiltFromProducedFiles) {
  artifact("a1");
  artifact("a2", testing::json(R"({"before":true})"));
  call(RiskTier::mutate, InvocationStatus::ok, std::nullopt, {"a1", "a2"});
  call(RiskTier::mutate, InvocationStatus::ok, std::nullopt, {"a1"});
  auto outputs = refresh_task_outputs(*orch_, "t1");
  ASSERT_TRUE(outputs) << outputs.error().message;
  EXPECT_EQ(*outputs, (std::vector<ArtifactRef>{{"a1", "out.md", "text"}}));
  EXPECT_EQ(stored_task("t1")->outputs, *outputs);
  // The same list must reach the store and the task in memory.
  EXPECT_EQ(orch_->tasks().get("t1").value().outputs, *outputs);
  // Names a file that was not stored, which makes the next refresh fail as a whole.
  call(RiskTier::mutate, InvocationStatus::ok, std::nullopt, {"a-gone"});
  EXPECT_EQ(refresh_task_outputs(*orch_, "t1").error().message, "a produced work file is unavailable");
  // The failed refresh must leave the earlier outputs in place.
  EXPECT_EQ(stored_task("t1")->outputs, *outputs);
}

}  // namespace
}  // namespace qiv::orchestrate

// Recording a task's end: the close of its pending changes, the stop that
// decides over the outcome, its children, its agent and its inbox mail.
#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/execution/chat_continuation.hpp"
#include "qiv/orchestrate/execution/execution_test_support.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Drives finish_task and the functions around it on a real store, with agent `x` as the owner of
// the tasks that end. A test puts a running task in the table and books it on the agent with
// add_running, may stop its run, then finishes it and reads the record, the event feed, the agent
// or the store. The order counts: hooks and stops must be in place before finish_task, which looks
// at the run's cancel scope first. Two later tests cover the capacity permits and the mail of a
// turn that fails early.
class TaskFinish : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    orch_ = open_exec();
    add_agent(*orch_, agent_of("x", AgentState::running));
    feed_.emplace(orch_->events().subscribe());
    // finish_task dereferences the clock on every final outcome, so it must be set. runtime_stop
    // and schedules stay empty: the stop token then never fires, and no schedule is updated.
    services_.clock = clock_;
  }

  // `task` must belong to `x`, since the start is booked on `x` and finish_task books the end on
  // the record's owner. The id is copied first because the record is moved into the table.
  void add_running(TaskRecord task) {
    const std::string id = task.id;
    add_task(*orch_, std::move(task));
    orch_->agents().task_started("x", id, std::nullopt);
  }

  TaskRecord record(const std::string& id) { return orch_->tasks().get(id).value(); }

  // Drains the feed, so events of other kinds are dropped and a second call sees only what came
  // after the first.
  std::vector<std::string> queued_reasons(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : drain(*feed_)) {
      if (auto* q = std::get_if<ev::TaskQueued>(&e.kind); q && q->task == id) out.push_back(q->reason);
    }
    return out;
  }

  // Hides the base fixture's clock_. It records the sleeps asked of it, which lets the tests check
  // the retry delays.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  TaskRunServices services_;
  std::shared_ptr<Orchestrator> orch_;
  // Optional because a feed can only be had from an opened orchestrator. Being declared last, it
  // is also destroyed before orch_.
  std::optional<OrchEventFeed> feed_;
};

RunOutcome outcome(TaskState state, std::optional<std::string> result = std::nullopt,
                   std::optional<std::string> error = std::nullopt) {
  return RunOutcome{std::move(result), std::move(error), std::nullopt, state};
}

TEST_F(TaskFinish, TwoFailingClosesShowOneRetryNoteThenTheTaskEndsCancelled) {
  add_running(task_of("t", "x", TaskState::running));
  auto scope = orch_->tasks().run_token("t");
  // The action counts down: calls one and two find 2 and 1 and fail, the third finds 0 and
  // succeeds.
  int fails = 2;
  runtime::LifecycleAction failing_twice = [&fails]() -> std::expected<void, std::string> {
    if (fails-- > 0) return std::unexpected("disk full");
    return {};
  };
  // Both actions of the hook are the same function, so the count holds whichever of them the scope
  // runs.
  auto hook = std::make_shared<runtime::LifecycleHook>("changes", failing_twice, failing_twice);
  ASSERT_TRUE(scope->bind(hook));
  // Without this stop the scope is not cancelled, and finish_task would go on to record the end
  // without closing anything.
  orch_->tasks().run_stop("t", StopReason::cancelled());

  finish_task(*orch_, "t", outcome(TaskState::done, "r"), services_);
  auto t = record("t");
  // The run reported done with a result, but the cancel wins and the result is dropped.
  EXPECT_EQ(t.state, TaskState::cancelled);
  EXPECT_EQ(t.error, "cancelled");
  EXPECT_FALSE(t.result);
  // close_pending_changes requeues the task after each failure, so twice here, but the same state
  // and reason again adds no second event.
  EXPECT_EQ(queued_reasons("t"), std::vector<std::string>{"Could not finish this task. Retrying."});
  // The delay starts at 250 ms and doubles after each failure, up to 5000 ms; the third close
  // succeeds, so there is no third sleep.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(250),
                                                                      std::chrono::milliseconds(500)}));
  EXPECT_TRUE(orch_->tasks().finished_watch("t")->current());
}

TEST_F(TaskFinish, ATaskRemovedWhileItsCloseFailsEndsTheRetriesWithoutWritingIt) {
  add_running(task_of("t", "x", TaskState::running));
  auto scope = orch_->tasks().run_token("t");
  int closes = 0;
  // The second close fails after the task left the table; only a tenth
  // would succeed.
  runtime::LifecycleAction failing = [&]() -> std::expected<void, std::string> {
    // Removing the task inside the close hits the check made right after a failure. The first
    // close fails, the task is requeued and 250 ms are slept; the second fails, the task is no
    // longer listed, and the loop ends before another requeue or sleep.
    if (++closes == 2) orch_->tasks().remove("t");
    if (closes < 10) return std::unexpected("disk full");
    return {};
  };
  ASSERT_TRUE(scope->bind(std::make_shared<runtime::LifecycleHook>("changes", failing, failing)));
  orch_->tasks().run_stop("t", StopReason::cancelled());

  finish_task(*orch_, "t", outcome(TaskState::done, "r"), services_);
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(250)});
  EXPECT_FALSE(orch_->tasks().contains("t"));
  // close_if_cancelled gave false, so finish_task returned before recording an end, and nothing
  // may be announced.
  for (const auto& e : drain(*feed_)) EXPECT_EQ(std::get_if<ev::TaskFinished>(&e.kind), nullptr);
  EXPECT_EQ(stored_task("t")->state, TaskState::waiting) << "the last record stored is the retry's";
}

TEST_F(TaskFinish, AChildTasksOutputsGoToItsParentsAgentUnlessARunKeepsThem) {
  LogCapture log;
  ASSERT_TRUE(store::store_project_put(*store_, project_named("p1")));
  ASSERT_TRUE(store::store_project_put(*store_, project_named("boss-scope")));
  auto boss = agent_of("boss");
  // The boss has a scope apart from p1, where the artifacts of `x` are put, so one found there can
  // only be a copy passed up.
  boss.scope = "boss-scope";
  add_agent(*orch_, boss);
  add_task(*orch_, task_of("up", "boss", TaskState::running));
  auto artifact = [&](const std::string& id) {
    auto a = Artifact::make(id, id + ".md", artifact_kind::Text{}, 3, provenance::Ingested{"x"});
    EXPECT_TRUE(store::store_artifact_put(*store_, "p1", a));
    return ArtifactRef{id, id + ".md", "text"};
  };
  // Tells a store error, which fails the test, from an artifact that is simply not there.
  auto in_boss_scope = [&](const std::string& id) {
    auto found = store::store_artifact_get(*store_, "boss-scope", id);
    EXPECT_TRUE(found);
    return found && found->has_value();
  };
  struct Case {
    std::string id;
    std::function<void(TaskRecord&)> shape;
    bool passed;
    bool warned;
  };
  // A run's task, one without a parent and one whose parent is not in the table are skipped
  // silently. The last case lists a good artifact before `nope`: outputs are copied in order up to
  // the first failure, so the good one arrives and the warning is logged as well.
  const std::vector<Case> cases = {
      {"passed", [](TaskRecord&) {}, true, false},
      {"kept-by-a-run", [](TaskRecord& t) { t.run = "r1"; }, false, false},
      {"without-parent", [](TaskRecord& t) { t.parent.reset(); }, false, false},
      {"parent-gone", [](TaskRecord& t) { t.parent = "gone"; }, false, false},
      {"not-in-its-scope", [](TaskRecord& t) { t.outputs.push_back(ArtifactRef{"nope", "nope.md", "text"}); }, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = task_of(c.id, "x", TaskState::running);
    t.parent = "up";
    t.outputs = {artifact(c.id)};
    // Applied after the parent and the outputs are set, so that a case can take either back.
    c.shape(t);
    add_running(t);
    finish_task(*orch_, c.id, outcome(TaskState::done, "r"), services_);
    EXPECT_EQ(record(c.id).state, TaskState::done);
    EXPECT_EQ(in_boss_scope(c.id), c.passed);
    // The log gathers over all cases, so the one that warns has to stay last; any case after it
    // would find its warning too.
    const bool warned = log.text().find("could not pass artifacts up: no artifact `nope` to pass on") !=
                        std::string::npos;
    EXPECT_EQ(warned, c.warned) << log.text();
  }
}

// A budget stop turns a done outcome into a failure, a suspend leaves it done, and with no stop
// the run's own outcome and error stand.
TEST_F(TaskFinish, TheStopReasonDecidesOverTheOutcome) {
  struct Case {
    std::optional<StopReason> stop;
    RunOutcome given;
    TaskState state;
    std::optional<std::string> error;
  };
  // Filled with push_back, which moves the cases in; a braced list would have to copy them.
  std::vector<Case> cases;
  cases.push_back({StopReason::budget("time: 30s"), outcome(TaskState::done, "r"), TaskState::failed,
                   "budget exceeded: time: 30s"});
  cases.push_back({StopReason::suspend(), outcome(TaskState::done, "r"), TaskState::done, std::nullopt});
  cases.push_back({std::nullopt, outcome(TaskState::failed, std::nullopt, "boom"), TaskState::failed, "boom"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    add_running(task_of(id, "x", TaskState::running));
    if (cases[i].stop) orch_->tasks().run_stop(id, *cases[i].stop);
    // Moves the outcome out of the case, so only its state and error are read afterwards.
    finish_task(*orch_, id, std::move(cases[i].given), services_);
    auto t = record(id);
    EXPECT_EQ(t.state, cases[i].state) << i;
    EXPECT_EQ(t.error, cases[i].error) << i;
  }
}

TEST_F(TaskFinish, AnEndedTaskLetsGoOfWhatItsTurnToolsKeptAQueuedOneKeepsIt) {
  // The feed and the orchestrator of SetUp are let go before another is opened on the same
  // configuration, this time with a release callback.
  feed_.reset();
  orch_.reset();
  std::vector<std::string> released;
  auto c = config();
  c.models = models_;
  c.runtime_stop = runtime_stop_;
  c.agent_settings.owner_releases.push_back(
      [&](std::string_view owner, std::stop_token) { released.emplace_back(owner); });
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  orch_ = std::move(*opened);
  // The store may already bring `x` back when it is opened again; it is added only when missing.
  if (!orch_->agents().get("x")) add_agent(*orch_, agent_of("x", AgentState::running));

  // The release is owed by an end, and left to the caller to run after the
  // finish, which it never waits for.
  add_running(task_of("q", "x", TaskState::running));
  // False means the task did not end, so no release is owed; a queued outcome only puts it back.
  EXPECT_FALSE(finish_task(*orch_, "q", outcome(TaskState::queued), services_));
  for (const auto& [id, end] : {std::pair{"d", TaskState::done}, std::pair{"f", TaskState::failed}}) {
    add_running(task_of(id, "x", TaskState::running));
    EXPECT_TRUE(finish_task(*orch_, id, outcome(end), services_)) << id;
  }
  EXPECT_TRUE(released.empty());
  release_task_tools(*orch_, "d", {});
  // Only the task asked for is released, under the owner name `task:` and its id; `f` ended too
  // but was not passed to release_task_tools.
  EXPECT_EQ(released, (std::vector<std::string>{"task:d"}));
}

TEST_F(TaskFinish, AQueuedOutcomePutsTheTaskBackForALaterRun) {
  auto task = task_of("t", "x", TaskState::running);
  // put_back clears the pid of a task without a submission, since a later run will not be that
  // process.
  task.pid = 42;
  add_running(task);
  finish_task(*orch_, "t", outcome(TaskState::queued), services_);
  auto t = record("t");
  EXPECT_EQ(t.state, TaskState::queued);
  // With no open question and no suspended state, put_back queues the task with the restart
  // reason. An open question would have made it wait for the answer instead.
  EXPECT_EQ(t.waiting_on, "continues after a restart");
  EXPECT_FALSE(t.pid);
  EXPECT_FALSE(t.finished_ms);
  EXPECT_FALSE(orch_->tasks().finished_watch("t")->current());
}

TEST_F(TaskFinish, AFailedTaskStopsItsChildrenADoneOneLeavesThem) {
  for (auto [parent, end] : {std::pair{"f", TaskState::failed}, std::pair{"d", TaskState::done}}) {
    auto p = task_of(parent, "x", TaskState::running);
    const std::string child = std::string(parent) + "-child";
    // finish_task walks the ids in the parent's own record, so the child must be listed here.
    p.children = {child};
    add_running(p);
    add_task(*orch_, task_of(child, "x", TaskState::running));
    finish_task(*orch_, parent, outcome(end), services_);
    // The child is only asked to stop: a stop reason on its run is the sign, not an ended state.
    EXPECT_EQ(orch_->tasks().stop_reason(child).has_value(), end == TaskState::failed) << parent;
  }
}

TEST_F(TaskFinish, TheEndIsBookedOnTheAgentAndAnOriginAgentIsToldWhenItsTaskEnded) {
  add_agent(*orch_, agent_of("boss"));
  // The origin task has ended, so no turn of it can pick up the result; that is when finish_task
  // writes to the agent's inbox. An origin still open would get no mail.
  add_task(*orch_, task_of("origin", "boss", TaskState::done));
  auto t = task_of("t", "x", TaskState::running);
  t.origin = AgentOrigin{"boss", "origin"};
  add_running(t);
  finish_task(*orch_, "t", outcome(TaskState::failed, std::nullopt, "boom"), services_);
  const auto x = orch_->agents().get("x").value();
  // The end must both count as a failure and leave the agent's list of running tasks.
  EXPECT_EQ(x.tasks_failed, 1u);
  EXPECT_TRUE(x.running.empty());
  const auto inbox = orch_->agents().get("boss")->inbox;
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].text, "Task t (x) is failed: boom");
}

TEST_F(TaskFinish, AScheduledEndIsCountedOnItsScheduleAndTheWorkItemIsSettled) {
  // The work-settling hook of the opening is asked once the end is recorded;
  // its failure is logged and finishing goes on.
  std::vector<std::pair<std::string, TaskState>> settled;
  auto hooks = std::make_shared<OpeningHooks>();
  hooks->settle_work = [&](Orchestrator&, const TaskRecord& task) -> std::expected<void, OrchError> {
    settled.emplace_back(task.id, task.state);
    return std::unexpected(orch_refusal("the board is gone"));
  };
  auto c = config();
  c.models = models_;
  c.hooks = hooks;
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened);
  // Replaces the orchestrator of SetUp, because hooks are given when it is opened. feed_ still
  // belongs to the old one, so this test does not read it.
  orch_ = std::move(*opened);
  add_agent(*orch_, agent_of("x", AgentState::running));
  ScheduleRecord schedule;
  schedule.project = "p1";
  schedule.agent = "x";
  schedule.last_task = "t";
  schedule.next_ms = 5000;
  auto created = store_create_schedule_tx(*store_, "p1", schedule);
  ASSERT_TRUE(created) << created.error().message;
  const std::string sid = created->id;
  orch_->schedules().put(*created);
  auto t = task_of("t", "x", TaskState::running);
  // The end is counted only when the task names a schedule and services_ carries the dispatch
  // services, set below; either one missing skips the step.
  t.schedule = sid;
  add_running(t);
  services_.schedules = std::make_shared<ScheduleDispatchServices>();

  finish_task(*orch_, "t", outcome(TaskState::failed, std::nullopt, "boom"), services_);
  EXPECT_EQ(record("t").state, TaskState::failed);
  EXPECT_TRUE(orch_->tasks().finished_watch("t")->current());
  // Asked exactly once, and with the final state.
  EXPECT_EQ(settled, (std::vector<std::pair<std::string, TaskState>>{{"t", TaskState::failed}}));
  const auto counted = orch_->schedules().get(sid).value();
  EXPECT_EQ(counted.failures, 1u);
  EXPECT_EQ(counted.counted, "t");
}

TEST_F(TaskFinish, TheLastColleagueToFinishContinuesTheChatOnce) {
  add_agent(*orch_, agent_of("lead"));
  auto request = task_of("t-req", "lead", TaskState::done);
  request.person = true;
  add_task(*orch_, request);
  // Both colleagues must be running before either finishes, or the first end would already be the
  // last. Their handoff keys make the end go on in the lead's chat and not as inbox mail.
  for (const std::string id : {"t-c1", "t-c2"}) {
    auto colleague = task_of(id, "x", TaskState::running);
    colleague.origin = AgentOrigin{"lead", "t-req"};
    colleague.handoff_key = "hk-" + id;
    add_running(colleague);
  }
  // A continuation is a task of the lead with `continues` set; the request itself has none and is
  // not counted.
  const auto continuations = [&] {
    std::vector<TaskRecord> out;
    for (const auto& t : orch_->tasks().list()) {
      if (t.owner == "lead" && t.continues) out.push_back(t);
    }
    return out;
  };

  // One colleague still works: the chat waits for it.
  finish_task(*orch_, "t-c1", outcome(TaskState::done, "first half"), services_);
  EXPECT_TRUE(continuations().empty());
  finish_task(*orch_, "t-c2", outcome(TaskState::done, "second half"), services_);
  auto made = continuations();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].objective, kContinueWithColleagues);
  EXPECT_EQ(made[0].continues, "t-req");
  // The key is a hash of a text that holds the request's id, so the test can work it out
  // beforehand.
  EXPECT_EQ(made[0].handoff_key, blake3_hex("continue:t-req:0"));
  // With an external origin, the end of the continuation sends no inbox notice, which goes to
  // agent origins only.
  EXPECT_TRUE(std::holds_alternative<ExternalOrigin>(made[0].origin));

  // The same situation again makes nothing; the continuation is unfinished.
  continue_chat_with_results(*orch_, "lead", std::nullopt);
  EXPECT_EQ(continuations().size(), 1u);
}

TEST_F(TaskFinish, NoContinuationForAPausedAgentOrACancelledStart) {
  // Each case has a single obstacle: a suspended agent with a finished request, or an idle agent
  // whose request was cancelled. Either must be enough.
  for (const auto& [name, agent_state, start_state] :
       {std::tuple{"paused", AgentState::suspended, TaskState::done},
        std::tuple{"cancelled", AgentState::idle, TaskState::cancelled}}) {
    SCOPED_TRACE(name);
    // Both cases share one orchestrator, so each needs its own names to keep its tasks apart.
    const std::string lead = std::string("lead-") + name;
    add_agent(*orch_, agent_of(lead, agent_state));
    auto request = task_of("t-req-" + lead, lead, start_state);
    request.person = true;
    add_task(*orch_, request);
    auto colleague = task_of("t-c-" + lead, "x", TaskState::running);
    colleague.origin = AgentOrigin{lead, request.id};
    colleague.handoff_key = "hk-" + lead;
    add_running(colleague);
    finish_task(*orch_, colleague.id, outcome(TaskState::done, "result"), services_);
    for (const auto& t : orch_->tasks().list()) EXPECT_FALSE(t.owner == lead && t.continues) << t.id;
  }
}

TEST_F(TaskFinish, ATaskThatIsGoneIsLeftAloneAndHoldsNoCapacity) {
  // A task not in the table has no run token, so finish_task gives up before recording. The
  // release finds no slot and returns as well.
  finish_task(*orch_, "missing", outcome(TaskState::done), services_);
  task_release_capacity(*orch_, "missing");
  EXPECT_TRUE(drain(*feed_).empty());
}

TEST_F(TaskFinish, TakingAndReleasingCapacityMovesBothPermits) {
  add_running(task_of("t", "x", TaskState::running));
  // Compared as a difference, so the test does not depend on how many task slots are configured.
  const auto free_slots = orch_->task_slots().available();
  ASSERT_TRUE(task_take_capacity(*orch_, "t", "k"));
  EXPECT_EQ(orch_->task_slots().available(), free_slots - 1);
  // The key `k` has a single permit here: none is free while the task holds it, one again after
  // the release.
  EXPECT_EQ(capacity_permits_for(*orch_, "k")->available(), 0u);
  task_release_capacity(*orch_, "t");
  // The first release emptied both permits in the slot, so the second has none to give back and
  // the counts cannot rise too far.
  task_release_capacity(*orch_, "t");  // holding none changes nothing
  EXPECT_EQ(orch_->task_slots().available(), free_slots);
  EXPECT_EQ(capacity_permits_for(*orch_, "k")->available(), 1u);
}

// A turn that ends before it reads its mail gives it back, in order, ahead
// of mail that came meanwhile.
TEST_F(TaskFinish, MailOfATurnThatEndsEarlyGoesBackToTheFrontOfTheInbox) {
  // x is made again on an agent program, which this runtime does not run.
  auto c = config();
  c.models = models_;
  c.programs = std::make_shared<KnownPrograms>(std::set<std::string, std::less<>>{"outside-program"});
  auto opened = Orchestrator::open(std::move(c));
  ASSERT_TRUE(opened) << opened.error().full_text();
  orch_ = std::move(*opened);
  auto x = agent_of("x", AgentState::running);
  x.spec.model = "agent:outside-program";
  add_agent(*orch_, x);
  auto made = spawn_agent(*orch_, x.spec);
  ASSERT_TRUE(made) << made.error().full_text();
  // Two messages are needed to see the order: giving them back one by one to the front would turn
  // them round.
  orch_->agents().change("x", [](AgentRecord& agent) {
    Mail one;
    one.from = "a";
    one.text = "one";
    Mail two = one;
    two.text = "two";
    agent.inbox = {one, two};
  });
  add_running(task_of("t", "x", TaskState::running));
  auto config = std::make_shared<TaskTurnConfig>();
  // The turn is called directly, without finish_task, so the inbox seen afterwards is the work of
  // the turn runner alone.
  auto turn = harness_turn_runner(config)(*orch_, TurnRequest{"t", "x", false});
  EXPECT_EQ(turn.kind, TurnOutcome::Kind::Failed);
  EXPECT_EQ(turn.error, "this runtime runs no agent programs");
  const auto inbox = orch_->agents().get("x").value().inbox;
  // Exactly two: the mail is neither lost with the failed turn nor doubled by the return.
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].text, "one");
  EXPECT_EQ(inbox[1].text, "two");
}

}  // namespace
}  // namespace qiv::orchestrate

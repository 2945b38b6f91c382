/*
 * Drives whole runs through RunDrivers and checks what they leave in the store: phases, outputs,
 * published turns, work items, reports and owners. The usual course is to admit a run from a JSON
 * step list, settle it so that a driver thread starts, act on the record while the driver waits,
 * and read the result once the driver is idle. Agent steps are played by a scripted double put
 * into services_ before start_drivers. Other runtimes are imitated by rewriting the owner in the
 * stored run.
 */
#include "qiv/orchestrate/automation/run_driver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/state/execution_lease.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/testing/child_process.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::ApprovalDecision;

// The literal "Draft" is the question's detail and then the output of s1; s2 reads it through the
// text port, so it ends as the output of the run.
constexpr std::string_view kApproveThenResult = R"([
    {"id":"s1","name":"Check","action":{"kind":"approval","title":"Go on?","inputs":[{"kind":"literal","text":"Draft"}]}},
    {"id":"s2","name":"Finish","action":{"kind":"result","inputs":[{"kind":"step","step":"s1","port":"text"}]}}])";

// s1 gets its prompt and its literal input separately, and s2 hands the agent's answer on as the
// run's output.
constexpr std::string_view kAgentThenResult = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general"},"prompt":"Write it",
       "inputs":[{"kind":"literal","text":"about tea"}]}},
    {"id":"s2","name":"Finish","action":{"kind":"result","inputs":[{"kind":"step","step":"s1","port":"text"}]}}])";

// The agent step as a double: what each call saw, and an answer or an error
// chosen by the test; it may also give the execution a stop reason.
class ScriptedAgentSteps : public AgentSteps {
 public:
  std::expected<Output, OrchError> run_step(Orchestrator&, ExecutionAuthority& authority, const testing::RunRecord&,
                                            std::size_t index, const Step& step, const Output& bound,
                                            std::stop_token stop) override {
    // Written on the driver's thread and read by the test after wait_idle, whose mutex orders the
    // two. An entry reads like "s1@0:about tea": step id, index, bound text.
    calls.push_back(step.id + "@" + std::to_string(index) + ":" + bound.text);
    if (during) during(stop);
    // Set before the step returns, so the driver finds the reason right after storing the output.
    // If an error is scripted too, the error comes first, as the driver then never reaches that
    // check.
    if (stop_reason) authority.stop(*stop_reason);
    if (error) return std::unexpected(orch_refusal(*error));
    return Output{"Tea is good", {}};
  }
  std::vector<std::string> calls;
  std::optional<std::string> error;
  std::optional<std::string> stop_reason;
  std::function<void(std::stop_token)> during;  // runs first in the step
};

class RunDriver : public testing::RunFixture {};

// Ties a run to the schedule whose count the first test reads back, and names the conversation its
// report is addressed to.
LegacyPolicies reporting_to(std::string conversation) {
  LegacyPolicies legacy;
  legacy.schedule = "s-00000001";
  legacy.step = "s1";
  legacy.report_to = std::move(conversation);
  return legacy;
}

TEST_F(RunDriver, ApprovalAndResultStepsCompleteAndPublishOnceInOrder) {
  start_drivers();
  const auto id = admit(kApproveThenResult, reporting_to("c-report"));
  auto claimed = drivers_->settle(*orch_, id);
  ASSERT_TRUE(claimed) << claimed.error().message;
  // settle returns the run as its own transaction left it, so this holds even if the driver thread
  // has already moved the stored run on to waiting for approval.
  EXPECT_EQ(claimed->phase, RunPhase::running);
  ASSERT_TRUE(claimed->owner);
  EXPECT_EQ(claimed->owner->token, orch_->owner_id());
  EXPECT_EQ(claimed->owner->pid, current_process_id());

  // The question is written by the driver's thread, so the test must see this phase before it
  // reads steps[0].question.
  wait_for(id, [](const testing::RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  testing::RunRecord waiting = run(id);
  ASSERT_TRUE(waiting.steps[0].question);
  const RunQuestion question = *waiting.steps[0].question;
  EXPECT_EQ(question.title, "Go on?");
  EXPECT_EQ(question.detail, "Draft");
  // The digest binds the answer to what was asked: this revision, this step and this bound input.
  EXPECT_EQ(question.digest, run_question_digest(waiting.revision.digest, "s1", Output{"Draft", {}}));
  auto index = get<QuestionIndex>(kQuestionIndexKind, question.id);
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, (QuestionIndex{"p1", id, question.id, question.digest}));
  // A second settlement finds a live owner and starts nothing.
  EXPECT_EQ(drivers_->settle(*orch_, id)->phase, RunPhase::waiting_approval);

  answer_step(id, 0, ApprovalDecision::allow_once);
  wait_idle(id);
  const testing::RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::completed);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.output.text, "Draft");
  EXPECT_EQ(done.steps[0].question->id, question.id);  // asked once
  const auto published = turns(done.conversation);
  // Each completed step gives one turn. The approval turn has the question's title as input and
  // the step's output as answer; the result turn has the step's name as input.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].input, "Go on?");
  EXPECT_EQ(published[0].answer, "Draft");
  EXPECT_EQ(published[1].input, "Finish");
  EXPECT_EQ(published[1].answer, "Draft");
  EXPECT_FALSE(published[1].incomplete);
  EXPECT_EQ(store::store_record_get(*store_, kPublicationKind, id + "/s2").value().value(),
            testing::json(R"({"index":1})"));

  auto item = get<WorkItem>(kWorkItemKind, done.work);
  EXPECT_EQ(item->state, WorkState::done);
  EXPECT_TRUE(item->done_ms);
  auto post = get<ReportDelivery>(kReportPostKind, id);
  ASSERT_TRUE(post);
  // The end of the run stores the report as pending with no attempts; sending it is a separate
  // matter.
  EXPECT_EQ(rec::write_text(*post), R"({"run":")" + id +
                                        R"(","session":"c-report","from":"Hourly","title":"Hourly","text":"Draft",)"
                                        R"("ok":true,"state":"pending","attempts":0,"retry_ms":0})");
  auto schedule = get<ScheduleRecord>(kScheduleKind, "s-00000001");
  EXPECT_EQ(schedule->counted, id);
  EXPECT_EQ(schedule->failures, 0u);

  // Settled again by an owner: still one post, the schedule counted once.
  // (The driver's end gave the run back, so the owner is restored first.)
  EXPECT_FALSE(done.owner);
  change(id, [&](testing::RunRecord& r) { r.owner = this_runtime(*orch_); });
  // Taken before the repeated delivery, so an equal version afterwards shows that the schedule was
  // not written again.
  const auto version = schedule->version;
  ASSERT_TRUE(deliver_run_result(*orch_, id, RunPhase::completed, std::nullopt));
  EXPECT_EQ(get<ScheduleRecord>(kScheduleKind, "s-00000001")->version, version);
  EXPECT_EQ(store::store_record_list(*store_, kReportPostKind).value().size(), 1u);
  // Publishing again adds no turn.
  ASSERT_TRUE(publish_step(*orch_, id, 1));
  EXPECT_EQ(turns(done.conversation).size(), 2u);
}

TEST_F(RunDriver, DenyCancelsWithoutOutput) {
  start_drivers();
  const auto id = admit(kApproveThenResult, reporting_to("c-report"));
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_for(id, [](const testing::RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  answer_step(id, 0, ApprovalDecision::deny);
  wait_idle(id);
  const testing::RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::cancelled);
  EXPECT_FALSE(done.error);
  EXPECT_FALSE(done.steps[0].output);
  EXPECT_NE(done.steps[0].phase, StepPhase::completed);
  EXPECT_TRUE(turns(done.conversation).empty());
  EXPECT_EQ(get<WorkItem>(kWorkItemKind, done.work)->state, WorkState::todo);
  EXPECT_FALSE(get<ReportDelivery>(kReportPostKind, id));  // cancelled runs report nothing
}

TEST_F(RunDriver, CancellationEndsAnApprovalWaitWithinOnePoll) {
  start_drivers();
  const auto id = admit(kApproveThenResult);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_for(id, [](const testing::RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  // The owner is alive: cancelling only marks the run; its driver ends it.
  auto marked = cancel_work_item_run(*orch_, id);
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_TRUE(marked->cancel_requested);
  EXPECT_EQ(marked->phase, RunPhase::waiting_approval);
  // The driver finds the mark on its next poll, where cancellation is checked before the answer,
  // so none is needed to end the wait.
  wait_idle(id);
  EXPECT_EQ(run(id).phase, RunPhase::cancelled);
  // Cancelling changes the phase of the run and leaves the step where it stood.
  EXPECT_EQ(run(id).steps[0].phase, StepPhase::waiting_approval);
}

TEST_F(RunDriver, ALostOwnershipIsLoggedAndTheRunLeftToItsOwner) {
  testing::LogCapture log;
  start_drivers();
  const auto id = admit(kApproveThenResult);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_for(id, [](const testing::RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  // Another runtime of a live process claims the run meanwhile.
  change(id, [](testing::RunRecord& r) {
    r.owner->token = "other-runtime";
    // The poll loop reads without checking the owner, so a new token alone would not end the wait.
    // The stored answer starts a new pass, which is refused, and so is the attempt to record the
    // failure.
    r.steps[0].question->decision = ApprovalDecision::allow_once;
  });
  wait_idle(id);
  const testing::RunRecord left = run(id);
  EXPECT_EQ(left.owner->token, "other-runtime");
  EXPECT_EQ(left.phase, RunPhase::waiting_approval);
  // Neither the refused pass nor the refused failure delivery may leave a trace in the record that
  // now belongs to the other runtime.
  EXPECT_FALSE(left.error);
  const auto text = log.text();
  EXPECT_NE(text.find("could not retain automation failure"), std::string::npos) << text;
  EXPECT_NE(text.find("another runtime owns this execution"), std::string::npos) << text;
}

TEST_F(RunDriver, AnOrphanedRunWaitingForApprovalIsTakenOverAndAskedNoAgain) {
  start_drivers();
  const auto id = admit(kApproveThenResult);
  qiv::testing::WaitingChild child;
  // An owner is recorded with its pid and start stamp, so that a later process with the same pid
  // is not taken for it.
  const auto stamp = process_start_of(child.pid());
  ASSERT_TRUE(stamp);
  // The child claimed the run and put its question before dying.
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_for(id, [](const testing::RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  const std::string asked = run(id).steps[0].question->id;
  // Stopping keeps the phase and the question as stored, which leaves a run that looks as if the
  // child had been driving it.
  threads_.shutdown();  // this runtime stops driving it
  change(id, [&](testing::RunRecord& r) { r.owner = RunOwner{"child-runtime", child.pid(), stamp}; });
  // The fixture's thread set is already shut down, so the takeover needs its own. It is declared
  // before parent because RunDrivers keeps a reference to it.
  ThreadSet again;
  auto parent = std::make_shared<RunDrivers>(again, services_);
  // While the child lives the run is its own.
  EXPECT_EQ(parent->settle(*orch_, id)->owner->token, "child-runtime");
  // The owner's process has to be gone before the next settle, or the run would still count as
  // owned by a live runtime.
  child.end();
  auto taken = parent->settle(*orch_, id);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(taken->owner->token, orch_->owner_id());
  answer_step(id, 0, ApprovalDecision::allow_once);
  // Waits on parent and not on the fixture's drivers, since running_ belongs to one set and the
  // key of this driver is in parent's.
  ASSERT_TRUE(parent->wait_idle("p1", id));
  EXPECT_EQ(run(id).phase, RunPhase::completed);
  EXPECT_EQ(run(id).steps[0].question->id, asked);
}

TEST_F(RunDriver, AgentStepOutputIsStoredAndPublishedWithItsPrompt) {
  auto steps = std::make_shared<ScriptedAgentSteps>();
  services_.agent_steps = steps;
  start_drivers();
  const auto id = admit(kAgentThenResult);
  ASSERT_TRUE(drivers_->settle(*orch_, id));
  wait_idle(id);
  const testing::RunRecord done = run(id);
  EXPECT_EQ(done.phase, RunPhase::completed);
  EXPECT_EQ(done.output.text, "Tea is good");
  // A single call at index 0: the bound text holds the literal input alone, while the prompt stays
  // in the step.
  EXPECT_EQ(steps->calls, std::vector<std::string>{"s1@0:about tea"});
  const auto published = turns(done.conversation);
  ASSERT_EQ(published.size(), 2u);
  // The published input joins the prompt and the bound text with a blank line between them.
  EXPECT_EQ(published[0].input, "Write it\n\nabout tea");
  EXPECT_EQ(published[0].answer, "Tea is good");
}

TEST_F(RunDriver, FailuresOfAgentStepsFailTheRun) {
  struct Case {
    bool service = true;
    std::optional<std::string> error;
    std::optional<std::string> stop_reason;
    std::string run_error;
    bool output_kept = false;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, std::nullopt, "agent steps cannot run in this runtime", false},
      {true, "the model is unavailable", std::nullopt, "the model is unavailable", false},
      // A stop reason set during the step keeps the step's output.
      {true, std::nullopt, "An external effect is unconfirmed.", "An external effect is unconfirmed.", true},
  };
  for (const auto& c : cases) {
    auto steps = std::make_shared<ScriptedAgentSteps>();
    steps->error = c.error;
    steps->stop_reason = c.stop_reason;
    // Without the service the driver refuses at the agent step itself, so the double is never
    // called.
    services_.agent_steps = c.service ? steps : nullptr;
    // RunDrivers keeps its own constant copy of the services, so each case needs a new set to see
    // its double.
    start_drivers();
    const auto id = admit(kAgentThenResult);
    ASSERT_TRUE(drivers_->settle(*orch_, id));
    wait_idle(id);
    const testing::RunRecord done = run(id);
    EXPECT_EQ(done.phase, RunPhase::failed) << c.run_error;
    EXPECT_EQ(done.error, c.run_error);
    // Output is expected in the third case alone: the driver stores it before asking for the stop
    // reason, while in the first two cases run_step gave none.
    EXPECT_EQ(done.steps[0].output.has_value(), c.output_kept) << c.run_error;
    auto item = get<WorkItem>(kWorkItemKind, done.work);
    EXPECT_EQ(item->state, WorkState::todo);
    EXPECT_EQ(item->blocked, c.run_error);
  }
}

// A run whose record a damaged build left (a running step without a scope,
// no owner) cannot be settled: the project still opens, the run stays as
// stored and the healthy run beside it is taken up.
TEST_F(RunDriver, ARunThatCannotBeSettledIsLoggedAndTheProjectStillOpens) {
  testing::LogCapture log;
  start_drivers();
  const auto damaged = admit(kApproveThenResult);
  const auto healthy = admit(kApproveThenResult);
  ASSERT_NE(damaged, healthy);
  change(damaged, [](testing::RunRecord& r) {
    r.phase = RunPhase::running;
    r.owner.reset();
    r.steps[0].phase = StepPhase::running;
    r.steps[0].scope.clear();
  });
  // The whole record is compared as text, so a change to any written field would show.
  const std::string before = rec::write_text(run(damaged));

  OrchestratorConfig reopened = config();
  // The hooks passed in are empty, so the wrapped settlement has no earlier hook to call and goes
  // straight to settle_all.
  reopened.hooks = std::make_shared<const OpeningHooks>(with_run_settlement({}, drivers_));
  reopened.threads = &threads_;
  auto opened = Orchestrator::open(std::move(reopened));
  ASSERT_TRUE(opened) << opened.error().full_text();

  EXPECT_EQ(rec::write_text(run(damaged)), before);
  // This run can be read without waiting: it claims its owner during open, and its driver then
  // stays at the unanswered approval and keeps it.
  const testing::RunRecord taken = run(healthy);
  ASSERT_TRUE(taken.owner);
  EXPECT_EQ(taken.owner->token, (*opened)->owner_id());
  const auto text = log.text();
  EXPECT_NE(text.find("could not settle automation run"), std::string::npos) << text;
  EXPECT_NE(text.find(damaged), std::string::npos) << text;
  // Ends the healthy run's driver, which would otherwise go on polling for an answer that no one
  // gives.
  threads_.shutdown();
}

// However the driver ends, its hold on the run ends with it: a run it
// finished keeps its result and loses its owner, a run it could not finish
// is interrupted; a runtime that stops leaves the run as stored for the next
// opening to take up (as an orphaned run is taken over).
TEST_F(RunDriver, EveryEndOfADriverGivesItsRunBack) {
  enum class End { finishes, cannot_finish, runtime_stops };
  struct Case {
    std::string name;
    End end;
    RunPhase after;
    std::optional<std::string> error;
    bool owned_after;
  };
  const std::vector<Case> cases{
      {"the driver finishes the run", End::finishes, RunPhase::completed, std::nullopt, false},
      {"the driver cannot finish the run", End::cannot_finish, RunPhase::interrupted, std::string(kRunCutOffError),
       false},
      {"the runtime stops", End::runtime_stops, RunPhase::running, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    auto steps = std::make_shared<ScriptedAgentSteps>();
    services_.agent_steps = steps;
    std::string id;
    std::promise<void> entered;
    if (c.end == End::cannot_finish) {
      // Without its work item the failed run cannot be finished.
      steps->error = "the model is unavailable";
      // Captures id by reference: admit fills it in before settle starts the thread, and the
      // iteration waits for the driver before id goes out of scope.
      steps->during = [&](std::stop_token) {
        // The step's error makes the driver try to finish the run as failed. With the work item
        // gone that is refused and logged, and giving the run back then marks it interrupted.
        ASSERT_TRUE(store::store_record_delete(*store_, kWorkItemKind, run(id).work));
      };
    } else if (c.end == End::runtime_stops) {
      steps->during = [&entered](std::stop_token stop) {
        entered.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies this variable and the condition is never true, so the stop token alone
        // wakes it. Whatever the step returns then, drive_run sees the stop and begins no further
        // pass.
        cv.wait(lock, stop, [] { return false; });
      };
    }
    start_drivers();
    id = admit(kAgentThenResult);
    ASSERT_TRUE(drivers_->settle(*orch_, id));
    if (c.end == End::runtime_stops) {
      // Makes sure the step has begun, so that the shutdown meets a driver at work and not one
      // that has yet to start.
      entered.get_future().wait();
      threads_.shutdown();
    } else {
      wait_idle(id);
    }
    const testing::RunRecord after = run(id);
    EXPECT_EQ(after.phase, c.after);
    EXPECT_EQ(after.error, c.error);
    // An owner remains after a stop alone, where keep_for_next_claim is called; the other two ends
    // give the run back.
    EXPECT_EQ(after.owner.has_value(), c.owned_after);
    if (c.end == End::cannot_finish) {
      EXPECT_NE(log.text().find("could not retain automation failure"), std::string::npos) << log.text();
    }
  }
}

}  // namespace
}  // namespace qiv::orchestrate

/*
 * Takes approvals through the check of a pending call, the retention of its question, the waiting
 * hook and the gate of a task. The fixture admits a run with one General step, sets that step to
 * running and stores pending calls by hand, so no agent turn is needed. A person's answer is
 * played by writing the decision into the stored run, which is where the waiters look for it.
 * Waiters run on threads of their own, and the tests pace themselves by events, run phases and
 * counted sleeps instead of fixed delays.
 */
#include "qiv/orchestrate/automation/run_approvals.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::orchestrate {
namespace {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;
using testing::json;
using testing::RunRecord;

// The step id s1 matters below: the work key of a call and the digest of a question are both built
// from it.
constexpr std::string_view kApprovalGeneralStep = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general"},"prompt":"go"}}])";

// Real time in short sleeps, each one counted, so that a test can wait for
// the waiters to have polled a number of times.
class CountingClock final : public Clock {
 public:
  Instant now() const override { return system_clock()->now(); }
  std::uint64_t unix_ms() const override { return system_clock()->unix_ms(); }
  bool sleep_until(Instant deadline, std::stop_token stop) const override {
    // Sleeps without holding the lock, so the waiters do not hold each other up, and counts a
    // sleep only once it is over.
    const bool slept = system_clock()->sleep_until(deadline, stop);
    {
      std::lock_guard lock(mutex_);
      ++sleeps_;
    }
    changed_.notify_all();
    return slept;
  }
  std::uint64_t sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Takes a total, not an increase. A caller that wants further sleeps adds them to the present
  // count.
  void wait_for_sleeps(std::uint64_t at_least) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeps_ >= at_least; });
  }

 private:
  // The clock is used through const methods, so the counter and what guards it have to be mutable.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t sleeps_ = 0;
};

class RunApprovals : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    // Set before the run is admitted, because the run is checked against the grant it froze then.
    // The grant names path as a free input, so any path passes while an input it does not name is
    // refused.
    authority_ = R"({"actions":[{"action":"files.write","inputs":{"path":{"kind":"free"}},"per_run":5,)"
                 R"("quota":{"count":5,"window_ms":60000}}]})";
    descriptors_["files.write"] = runtime::ActionDescriptor::make("files.write", "writes a file", RiskTier::mutate);
    id_ = admit(kApprovalGeneralStep);
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return settle_automation_turn_results_txn(tx, this_runtime(*orch_), id_, orch_->now_ms());
    }));
    // The pending check accepts calls of a running step only.
    change(id_, [](RunRecord& r) { r.steps[0].phase = StepPhase::running; });
    scope_ = run(id_).steps[0].scope;
  }

  // A call of the step's turn waiting for approval, stored; its request.
  ApprovalRequest pending_call(Json input = json(R"({"path":"a.md"})"),
                               std::optional<std::string> descriptor = std::nullopt,
                               std::optional<std::string> work = std::nullopt) {
    // Left at its defaults, the stored call passes every check. A test overrides one part to
    // provoke one refusal.
    auto call = Invocation::make("files.write", RiskTier::mutate, input);
    call.work = work.value_or(step_work_key(id_, "s1"));
    call.descriptor = descriptor.value_or(runtime::descriptor_digest(descriptors_.at("files.write")));
    // The request must carry the same scope the call is stored under, or the call would not be
    // found.
    EXPECT_TRUE(store::store_invocation_insert(*store_, scope_, call));
    ApprovalRequest request;
    request.invocation = call.id;
    request.project = scope_;
    request.action = "files.write";
    request.summary = "Write a.md";
    request.risk = RiskTier::mutate;
    // The input is moved only now, after the stored call was built from it.
    request.input = std::move(input);
    request.preview = "files.write a.md";
    return request;
  }

  // Gives the outcome as text, so that passes and refusals can be compared in one table.
  std::string check(const ApprovalRequest& request) {
    const RunRecord stored = run(id_);
    auto checked = store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return check_pending_action(tx, orch_->owner_id(), true, stored, request);
    });
    return checked ? "ok" : checked.error().message;
  }

  // Polls every millisecond instead of the default 100, which keeps tests that wait for many polls
  // short.
  std::shared_ptr<AutomationApprovalHook> hook(std::shared_ptr<const Clock> clock) {
    auto authority = ExecutionAuthority::open(*orch_, id_, true);
    EXPECT_TRUE(authority) << authority.error().message;
    return std::make_shared<AutomationApprovalHook>(orch_, *authority, ApprovalSource{id_, 0, std::nullopt, true},
                                                    std::move(clock), std::chrono::milliseconds(1));
  }

  // Writes the decision and leaves the phase alone, so bringing the run back to running is left to
  // the waiter.
  void answer(std::string_view question, ApprovalDecision decision) {
    change(id_, [&](RunRecord& r) { r.questions.at(std::string(question)).decision = decision; });
  }

  std::string id_;
  std::string scope_;
};

TEST_F(RunApprovals, APendingActionIsCheckedAgainstItsCallStepAndGrant) {
  const auto ok = pending_call();
  EXPECT_EQ(check(ok), "ok");
  // Each case starts from the request that passed and changes what it names, so the refusal comes
  // from that change.
  auto without = [&](auto edit) {
    ApprovalRequest r = ok;
    edit(r);
    return r;
  };
  const auto other_definition = pending_call(json(R"({"path":"b.md"})"), std::string(64, '0'));
  // The extra input is in the stored call as well, so request and call agree and it is the grant
  // that refuses.
  const auto unbounded = pending_call(json(R"({"path":"c.md","mode":"x"})"));
  // The cases follow the order of the checks. The first lacks both project and invocation and gets
  // the project's refusal, which shows that the context is tested first.
  const std::vector<std::pair<ApprovalRequest, std::string>> cases = {
      {without([](ApprovalRequest& r) {
         r.project.reset();
         r.invocation.reset();
       }),
       "the approval has no execution context"},
      {without([](ApprovalRequest& r) { r.invocation.reset(); }), "the approval has no stored action"},
      {without([](ApprovalRequest& r) { r.project = "p1"; }), "this action belongs to a step that is no longer running"},
      {without([](ApprovalRequest& r) { r.invocation = "no-such-call"; }), "the approval's action is unavailable"},
      {without([](ApprovalRequest& r) { r.input = json(R"({"path":"z.md"})"); }),
       "the approval no longer matches its pending action"},
      {without([](ApprovalRequest& r) { r.risk = RiskTier::read; }), "the approval no longer matches its pending action"},
      {without([](ApprovalRequest& r) { r.task = "t-1"; }), "the approval belongs to another work item"},
      {other_definition, "the approval's action definition changed"},
      {unbounded, "the action contains an unapproved input"},
  };
  for (const auto& [request, refusal] : cases) EXPECT_EQ(check(request), refusal);
  // A step no longer running refuses before the call is read.
  change(id_, [](RunRecord& r) { r.steps[0].phase = StepPhase::completed; });
  EXPECT_EQ(check(ok), "this action belongs to a step that is no longer running");
}

// Follows one call through repeated retention: unchanged, reworded, at the question limit and
// after a cancel.
TEST_F(RunApprovals, RetainingTheSamePendingCallFindsItsQuestion) {
  auto feed = orch_->events().subscribe();
  const auto request = pending_call();
  const ApprovalSource source{id_, 0, std::nullopt, true};
  auto first = retain_automation_approval(*orch_, source, request);
  ASSERT_TRUE(first) << first.error().message;
  // The prefix takes 3 characters and the rest of the id 32.
  EXPECT_EQ(first->size(), 35u);
  EXPECT_EQ(first->substr(0, 3), "aq-");
  const RunRecord waiting = run(id_);
  EXPECT_EQ(waiting.phase, RunPhase::waiting_approval);
  const auto& question = waiting.questions.at(*first);
  EXPECT_EQ(question.title, "files.write a.md");
  EXPECT_EQ(question.detail, "Write a.md");
  EXPECT_EQ(question.digest, run_question_digest(waiting.revision.digest, "s1", request));
  EXPECT_EQ(*get<QuestionIndex>(kQuestionIndexKind, *first),
            (QuestionIndex{"p1", id_, *first, question.digest}));
  EXPECT_EQ(testing::drain(feed).size(), 1u);

  EXPECT_EQ(retain_automation_approval(*orch_, source, request).value(), *first);
  // The repeat added no second index entry.
  EXPECT_EQ(store::store_record_list(*store_, kQuestionIndexKind).value().size(), 1u);
  auto reworded = request;
  // The invocation is unchanged, so the question is found, but the summary is part of the digest,
  // so the rewording is noticed.
  reworded.summary = "Write another a.md";
  EXPECT_EQ(retain_automation_approval(*orch_, source, reworded).error().message, "the retained approval changed");

  // At the limit a known call still finds its question; a new one is refused.
  change(id_, [](RunRecord& r) {
    // The question already stored counts towards the limit, so one fewer filler than the limit is
    // added.
    for (int i = 0; r.questions.size() < kRunQuestionLimit; ++i) {
      RunQuestion q;
      q.id = "aq-filler-" + std::to_string(i);
      q.decision = ApprovalDecision::allow_once;
      r.questions.emplace(q.id, q);
    }
  });
  EXPECT_EQ(retain_automation_approval(*orch_, source, request).value(), *first);
  EXPECT_EQ(retain_automation_approval(*orch_, source, pending_call(json(R"({"path":"d.md"})"))).error().message,
            "this execution's approval limit was reached");
  // A cancel outranks the question already stored: even the known call is refused.
  change(id_, [](RunRecord& r) { r.cancel_requested = true; });
  EXPECT_EQ(retain_automation_approval(*orch_, source, request).error().message, "the execution was cancelled");
}

TEST_F(RunApprovals, TwoOpenQuestionsEndTogetherAndTheFirstAnswerWritesNothing) {
  auto clock = std::make_shared<CountingClock>();
  auto feed = orch_->events().subscribe();
  auto a = hook(clock);
  auto b = hook(clock);
  const auto first = pending_call(json(R"({"path":"a.md"})"));
  const auto second = pending_call(json(R"({"path":"b.md"})"));
  // The async policy gives each waiter a thread at once. A deferred one would not start until its
  // result was asked for.
  auto asked_a = std::async(std::launch::async, [&] { return a->ask_person(first, {}); });
  auto asked_b = std::async(std::launch::async, [&] { return b->ask_person(second, {}); });
  // Each waiter sends its question's event after the question is stored:
  // take both, so that neither can arrive while nothing may be sent.
  std::stop_source never;
  // No stop is ever requested on this source, so each receive waits until an event is there.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const OrchEvent>>(feed.recv(never.get_token())));
  }
  const RunRecord open = run(id_);
  ASSERT_EQ(open.questions.size(), 2u);
  // The ids are generated and either waiter may have stored first, so each question is recognised
  // by its call.
  const std::string qa = std::ranges::find_if(open.questions, [&](const auto& kv) {
                           return kv.second.action->invocation == first.invocation;
                         })->first;
  const std::string qb = std::ranges::find_if(open.questions, [&](const auto& kv) {
                           return kv.second.action->invocation == second.invocation;
                         })->first;

  answer(qa, ApprovalDecision::allow_once);
  // Taken after the answer was written, so any later difference would be the waiters' doing.
  const RunRecord answered = run(id_);
  testing::drain(feed);
  // Both waiters poll many times while the second question stays open.
  clock->wait_for_sleeps(clock->sleeps() + 40);
  EXPECT_TRUE(testing::drain(feed).empty());
  EXPECT_EQ(rec::write_text(run(id_)), rec::write_text(answered));
  // A wait of zero only looks. The first waiter already has its allow_once and still has not
  // returned.
  EXPECT_EQ(asked_a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  answer(qb, ApprovalDecision::deny);
  // Each waiter gets the decision of its own question, although the last one recorded was a deny.
  EXPECT_EQ(asked_a.get(), ApprovalDecision::allow_once);
  EXPECT_EQ(asked_b.get(), ApprovalDecision::deny);
  EXPECT_EQ(run(id_).phase, RunPhase::running);
  auto events = testing::drain(feed);
  EXPECT_EQ(events.size(), 1u);  // one waiter settled the run, the other found it settled
}

TEST_F(RunApprovals, ACancelledRunAnswersDeny) {
  auto clock = std::make_shared<CountingClock>();
  auto waiter = hook(clock);
  auto asked = std::async(std::launch::async, [&] { return waiter->ask_person(pending_call(), {}); });
  // Without this wait the cancel could come before the question is stored. The answer would still
  // be deny, but through the failed retention instead of the polling loop.
  wait_for(id_, [](const RunRecord& r) { return r.phase == RunPhase::waiting_approval; });
  ASSERT_TRUE(cancel_work_item_run(*orch_, id_));
  EXPECT_EQ(asked.get(), ApprovalDecision::deny);
}

TEST_F(RunApprovals, AFailedRetentionAnswersDenyAndStopsTheExecution) {
  testing::LogCapture log;
  auto refused = hook(std::make_shared<CountingClock>());
  // With neither project nor invocation the request fails the first check, so no question is
  // stored and no polling starts.
  ApprovalRequest nowhere;
  nowhere.action = "files.write";
  EXPECT_EQ(refused->ask_person(nowhere, {}), ApprovalDecision::deny);
  // Read through an authority opened afresh, which shows that the stop reaches later openers of
  // the run and not just the hook's own object.
  auto authority = ExecutionAuthority::open(*orch_, id_, true);
  EXPECT_EQ((*authority)->stop_reason(),
            "could not retain automation approval: the approval has no execution context");
  EXPECT_NE(log.text().find("could not retain automation approval"), std::string::npos);
}

// Asks on behalf of a task: the run, step, scope and owner set here are the fields retention
// compares.
TEST_F(RunApprovals, ATaskOfTheStepAsksThroughItsGate) {
  auto task = testing::task_of("t-step", "writer", TaskState::running);
  task.run = id_;
  task.execution_step = "s1";
  task.execution_scope = scope_;
  task.execution_owner = orch_->owner_id();
  put(kTaskRecordKind, task.id, task);
  auto gate = automation_task_gate(*orch_, task);
  ASSERT_TRUE(gate) << gate.error().message;
  EXPECT_EQ(gate->authority->execution(), id_);

  // The call is filed under the task id. With the step's own key it would belong to another work
  // item.
  const auto request = pending_call(json(R"({"path":"a.md"})"), std::nullopt, "t-step");
  const ApprovalSource source{id_, 0, "t-step", false};
  auto question = retain_automation_approval(*orch_, source, request);
  ASSERT_TRUE(question) << question.error().message;
  const auto action = *run(id_).questions.at(*question).action;
  // The request named neither task nor agent; both were filled in from the stored task.
  EXPECT_EQ(action.task, "t-step");
  EXPECT_EQ(action.agent, "writer");

  // The question is already stored, yet the changed owner is noticed first, as the task is read
  // anew on each retention.
  task.execution_owner = "another-runtime";
  put(kTaskRecordKind, task.id, task);
  EXPECT_EQ(retain_automation_approval(*orch_, source, request).error().message,
            "the approval task changed execution ownership");
  // Never stored, and it need not be: a task without a run is refused before the store is read.
  TaskRecord loose = testing::task_of("t-loose", "writer");
  EXPECT_EQ(automation_task_gate(*orch_, loose).error().message, "the automation execution is unavailable");
}

TEST_F(RunApprovals, AStepGateFindsTheTasksStepByReceiptOrPlace) {
  // Named by the step's receipt, with no run of its own.
  auto named = testing::task_of("t-named", "writer", TaskState::running);
  put(kTaskRecordKind, named.id, named);
  change(id_, [](RunRecord& r) { r.steps[0].receipt = "t-named"; });
  auto by_receipt = automation_step_gate(*orch_, id_, "t-named");
  ASSERT_TRUE(by_receipt) << by_receipt.error().message;
  EXPECT_EQ(by_receipt->authority->execution(), id_);

  // Placed on the step by its run and step, before any receipt names it.
  change(id_, [](RunRecord& r) { r.steps[0].receipt.reset(); });
  // Owner and scope stay unset, since finding the step takes only the run and the step id.
  auto placed = testing::task_of("t-placed", "writer", TaskState::running);
  placed.run = id_;
  placed.execution_step = "s1";
  put(kTaskRecordKind, placed.id, placed);
  EXPECT_TRUE(automation_step_gate(*orch_, id_, "t-placed"));

  // Of another run, or on a step this run does not have.
  auto other = placed;
  other.id = "t-other";
  other.run = "ar-other";
  put(kTaskRecordKind, other.id, other);
  auto astray = placed;
  astray.id = "t-astray";
  astray.execution_step = "s9";
  put(kTaskRecordKind, astray.id, astray);
  const auto before = run(id_);
  for (const auto* task : {"t-other", "t-astray"}) {
    auto refused = automation_step_gate(*orch_, id_, task);
    ASSERT_FALSE(refused) << task;
    EXPECT_EQ(refused.error().message, "the task is not this execution's current step");
  }
  EXPECT_EQ(automation_step_gate(*orch_, id_, "t-none").error().message, "no task `t-none`");
  // Neither the refusals nor the unknown task wrote anything to the run.
  EXPECT_EQ(rec::write_text(run(id_)), rec::write_text(before));
}

}  // namespace
}  // namespace qiv::orchestrate

/*
 * Turns an action that needs approval into a question stored on the run, and holds the asking turn
 * until a decision is recorded there. The hook first retains the question, in a transaction that
 * also checks the pending call and sets the run to waiting_approval, then polls the stored run.
 * Once its own question is decided it asks for settlement, which succeeds when no question of the
 * run is open. Waiters and whoever answers meet only in the stored run, and events go out after
 * the transaction has succeeded. The gate functions find the step of a task and build the
 * authority and hook it runs under.
 */
#include "qiv/orchestrate/automation/run_approvals.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/automation/frozen_grant.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/question_index.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

bool undecided(const RunQuestion& q) { return !q.decision; }

// Questions sit in two places, the run's own map and the single optional one on each step. An open
// one in either keeps the run waiting.
bool any_undecided(const Run& run) {
  return std::ranges::any_of(run.questions, [](const auto& kv) { return undecided(kv.second); }) ||
         std::ranges::any_of(run.steps, [](const StepExecution& s) { return s.question && undecided(*s.question); });
}

}  // namespace

// Works inside the caller's transaction, so what it found still holds when the caller writes. The
// order of the checks decides which refusal is reported when several would apply.
std::expected<void, OrchError> check_pending_action(store::StoreTxn& tx, std::string_view token, bool general,
                                                    const Run& run, const ApprovalRequest& request) {
  if (!request.project) return orch_refused("the approval has no execution context");
  if (!request.invocation) return orch_refused("the approval has no stored action");
  const ExecutionClaim claim{run.project, run.id, std::string(token)};
  // Comes before the call is read, so a step that has stopped running is refused whatever its call
  // looks like.
  QIV_TRY(task_record_load_for_step(tx, claim, run, *request.project));

  auto stored = QIV_TRY(orch_store(store::store_tx_invocation_get(tx, *request.project, *request.invocation)));
  if (!stored) return orch_refused("the approval's action is unavailable");
  const Invocation& call = *stored;
  // The request is only a description of the call. It has to agree with the stored one in action,
  // input and risk, and a call no longer pending is refused even if all three agree.
  if (call.status != InvocationStatus::pending_approval || call.action != request.action ||
      !json_equal(call.input, request.input) || call.risk != request.risk)
    return orch_refused("the approval no longer matches its pending action");

  // A task's call is filed under the task id, a call of the step's own turn under a key made from
  // the run id and the step id.
  std::string expected_work;
  if (request.task) {
    expected_work = *request.task;
  } else {
    // A step with a receipt is passed over, since a receipt names the task that works on the step
    // and such a call has to come with its task.
    const auto step = std::ranges::find_if(run.steps, [&](const StepExecution& s) {
      return s.phase == StepPhase::running && !s.receipt && s.scope == *request.project;
    });
    if (step == run.steps.end()) return orch_refused("the approval is outside its running step");
    expected_work = step_work_key(run.id, step->id);
  }
  if (call.work != expected_work) return orch_refused("the approval belongs to another work item");

  // The definition comes from what the run froze. A call stored under another definition has
  // another digest and is refused before its grant is looked at.
  const auto descriptor = QIV_TRY(frozen_descriptor(run, request.action, general));
  if (call.descriptor != runtime::descriptor_digest(descriptor)) return orch_refused("the approval's action definition changed");
  QIV_TRY(check_action_grant(run, request.action, call.input, descriptor, general));
  return {};
}

// Safe to repeat for the same call: the question is found by its invocation and its id returned
// again. Every condition is judged on the run as read inside the transaction, not on an earlier
// copy.
std::expected<std::string, OrchError> retain_automation_approval(Orchestrator& orch, const ApprovalSource& source,
                                                                 const ApprovalRequest& request) {
  struct Retained {
    std::string question;
    std::string automation;
  };
  auto retained = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<Retained, OrchError> {
        Run run = QIV_TRY(owned_run(tx, source.run, orch.owner_id()));
        // The step is indexed several times below, so its range is settled first.
        if (source.step >= run.steps.size()) return orch_refused(std::string(kRunUnavailable));
        ApprovalRequest copy = request;
        if (source.task) {
          auto task = QIV_TRY(stored_record<TaskRecord>(tx, kTaskRecordKind, *source.task));
          if (!task) return std::unexpected(unknown_task_error(*source.task));
          if (task->run != run.id || task->execution_step != run.steps[source.step].id ||
              task->execution_owner != orch.owner_id())
            return orch_refused("the approval task changed execution ownership");
          if (copy.project != task->execution_scope) return orch_refused("the approval belongs to another task context");
          // Agent and task are taken from the stored task, whatever the request says. Setting the
          // task also makes the pending check expect the task id as the call's work item.
          copy.agent = task->owner;
          copy.task = task->id;
        }
        if (run.cancel_requested) return orch_refused("the execution was cancelled");
        QIV_TRY(check_pending_action(tx, orch.owner_id(), source.general, run, copy));

        // Has to follow the filling in of agent and task, because the digest covers the request as
        // it will be stored.
        const std::string digest = run_question_digest(run.revision.digest, run.steps[source.step].id, copy);
        std::string id;
        const auto earlier = std::ranges::find_if(run.questions, [&](const auto& kv) {
          return kv.second.action && kv.second.action->invocation == copy.invocation;
        });
        if (earlier != run.questions.end()) {
          const ApprovalRequest& stored = *earlier->second.action;
          // The stored request is checked as well as the new one, so a question kept from before
          // is returned only while its own call and grant still hold.
          QIV_TRY(check_pending_action(tx, orch.owner_id(), source.general, run, stored));
          if (stored.project != copy.project || stored.task != copy.task || stored.agent != copy.agent)
            return orch_refused("the retained approval belongs to another execution context");
          if (earlier->second.digest != digest) return orch_refused("the retained approval changed");
          id = earlier->first;
        } else {
          RunQuestion question;
          question.id = new_run_question_id();
          question.title = copy.preview;
          question.detail = copy.summary;
          question.digest = digest;
          question.action = copy;
          // Decided questions count too, since they stay in the map. The test sits in this branch
          // so that it applies to new questions only.
          if (run.questions.size() >= kRunQuestionLimit) return orch_refused("this execution's approval limit was reached");
          // Index entry and run are written in one transaction, so neither is stored without the
          // other.
          QIV_TRY(question_index_record(tx, QuestionIndex{run.project, run.id, question.id, question.digest}));
          id = question.id;
          run.questions.emplace(id, std::move(question));
        }
        // Also set for a question found again, even one already answered. Settlement then brings
        // the run back to running.
        run.phase = RunPhase::waiting_approval;
        QIV_TRY(automation_run_save(tx, run, orch.now_ms()));
        return Retained{std::move(id), run.automation};
      }));
  orch.events().emit(ev::Automation{retained.automation, source.run});
  return retained.question;
}

// With two waiters and both questions decided, the first to arrive sets the run to running and
// reports the change. The second finds it running and gets true without a write or an event.
std::expected<bool, OrchError> settle_automation_approval(Orchestrator& orch, std::string_view run_id) {
  struct Outcome {
    bool settled = false;
    std::optional<std::string> changed;  // the automation, when the run was written
  };
  auto outcome = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<Outcome, OrchError> {
        Run run = QIV_TRY(owned_run(tx, run_id, orch.owner_id()));
        if (any_undecided(run)) return Outcome{false, std::nullopt};
        if (run.phase == RunPhase::running) return Outcome{true, std::nullopt};
        run.phase = RunPhase::running;
        QIV_TRY(automation_run_save(tx, run, orch.now_ms()));
        return Outcome{true, run.automation};
      }));
  if (outcome.changed) orch.events().emit(ev::Automation{*outcome.changed, std::string(run_id)});
  return outcome.settled;
}

AutomationApprovalHook::AutomationApprovalHook(std::shared_ptr<Orchestrator> orch,
                                               std::shared_ptr<ExecutionAuthority> authority, ApprovalSource source,
                                               std::shared_ptr<const Clock> clock, std::chrono::milliseconds poll)
    : orch_(std::move(orch)),
      authority_(std::move(authority)),
      source_(std::move(source)),
      clock_(std::move(clock)),
      poll_(poll) {}

std::optional<ApprovalDecision> AutomationApprovalHook::ask_person(const ApprovalRequest& request,
                                                                   std::stop_token stop) {
  // Stopping the authority ends the execution as a whole, so a failure here does more than deny
  // this one action.
  auto fail = [&](std::string_view what, const OrchError& error) {
    authority_->stop(std::string(what) + ": " + error.message);
    log::error(kRunsLog, what, {{"run", source_.run}, {"error", error.debug()}});
    return ApprovalDecision::deny;
  };
  auto question = retain_automation_approval(*orch_, source_, request);
  if (!question) return fail("could not retain automation approval", question.error());
  for (;;) {
    // The wait comes before the first read, so even a question already answered costs one poll
    // interval. An interrupted wait gives no answer and leaves the question stored.
    if (!clock_->sleep_for(poll_, stop)) return std::nullopt;
    // Verified before the answer is read, so a recorded allow_once no longer counts once the
    // authority has lapsed.
    if (auto verified = authority_->verify(); !verified) {
      authority_->stop(verified.error().message);
      return ApprovalDecision::deny;
    }
    auto run = poll_run(orch_->store(), orch_->project_id(), source_.run);
    if (!run) return fail("could not read automation approval", run.error());
    // A cancelled or ended run is an ordinary outcome: it denies without stopping the authority or
    // logging an error.
    if (run->cancel_requested || !run_phase_live(run->phase)) return ApprovalDecision::deny;
    auto it = run->questions.find(*question);
    if (it == run->questions.end() || !it->second.decision) continue;
    auto settled = settle_automation_approval(*orch_, source_.run);
    if (!settled) return fail("could not retain automation approval settlement", settled.error());
    // The decision is held back while another question is open. With the first allowed and the
    // second undecided, settlement answers false and the loop goes on; once the second is decided,
    // each waiter returns its own answer.
    if (*settled) return *it->second.decision;
  }
}

std::expected<AutomationTaskGate, OrchError> automation_step_gate(Orchestrator& orch, std::string_view run_id,
                                                                std::string_view task_id) {
  struct Found {
    std::string run;
    std::size_t step = 0;
  };
  const auto found = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<Found, OrchError> {
        const auto row = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kTaskRecordKind, task_id)));
        if (!row) return std::unexpected(unknown_task_error(task_id));
        const auto task = QIV_TRY(orch_read(TaskRecord::read_json(*row)));
        const auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, run_id));
        if (!run) return orch_refused(std::string(kRunUnavailable));
        for (std::size_t i = 0; i < run->steps.size(); ++i) {
          const auto& step = run->steps[i];
          // An empty receipt equals no task id, so a step without one can only match by place.
          const bool named = step.receipt == task.id;
          const bool placed = task.run == run->id && task.execution_step && step.id == *task.execution_step;
          if (named || placed) return Found{run->id, i};
        }
        return orch_refused("the task is not this execution's current step");
      }));
  auto authority = QIV_TRY(ExecutionAuthority::open(orch, found.run, false));
  // Naming the task here makes retention check that task's run, step and owner each time it asks.
  ApprovalSource source{found.run, found.step, std::string(task_id), false};
  // The hook and the returned gate share one authority, so a stop made by the hook reaches the
  // holder of the gate. The hook takes its copy before the authority is moved out below.
  auto approvals = std::make_shared<AutomationApprovalHook>(orch.upgrade_self(), authority, std::move(source));
  return AutomationTaskGate{std::move(authority), std::move(approvals)};
}

// Only the run and the id are used from the given record. The task itself is read again from the
// store.
std::expected<AutomationTaskGate, OrchError> automation_task_gate(Orchestrator& orch, const TaskRecord& task) {
  if (!task.run) return orch_refused(std::string(kRunUnavailable));
  return automation_step_gate(orch, *task.run, task.id);
}

}  // namespace qiv::orchestrate

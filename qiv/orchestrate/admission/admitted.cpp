/*
 * Reads a stored submission back with its task and agent, checks that the work may still run, and
 * hands both to the orchestrator. load_admission_context does the reads and checks in one guarded
 * transaction and returns the first refusal it meets. admit_submission calls it first, so a
 * refusal leaves the orchestrator's agents and tasks untouched; on success it enters the agent,
 * then the task, and last calls the dispatch hook if there is one.
 */
#include "qiv/orchestrate/admission/admitted.hpp"

#include "qiv/orchestrate/admission/admit.hpp"

#include <algorithm>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// Whether the run is this runtime's, live, and at a step of the task.
bool task_at_current_step(const Run& run, const TaskRecord& task, std::string_view owner_token) {
  // A run without an owner belongs to no runtime, so it fails here before its token is read.
  if (!run.owner || run.owner->token != owner_token) return false;
  if (run.phase != RunPhase::running && run.phase != RunPhase::waiting_approval) return false;
  if (run.cancel_requested) return false;
  return std::ranges::any_of(run.steps, [&](const StepExecution& step) {
    // A running step matches either by a receipt equal to the task's id or by being the step the
    // task names in execution_step. A step that matches but is in another phase does not count.
    return step.phase == StepPhase::running &&
           (step.receipt == task.id || (task.execution_step && step.id == *task.execution_step));
  });
}

}  // namespace

std::expected<AdmittedWork, OrchError> load_admission_context(store::Store& store, std::string_view project,
                                                                 std::string_view key, std::string_view owner_token) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<AdmittedWork, OrchError> {
    // Two outcomes are kept apart: a store failure leaves through QIV_TRY, while an empty value
    // means there is no such record, and each read below gives that its own refusal.
    auto get = [&](std::string_view kind, std::string_view id) {
      return orch_store(store::store_tx_record_get_scoped(tx, kind, id));
    };
    auto value = QIV_TRY(get(kSubmissionKind, key));
    if (!value) return std::unexpected(orch_refusal("no work submission with that identity"));
    auto submission = QIV_TRY(orch_read(Submission::from_value(*value)));
    if (!submission.receipt.task) return std::unexpected(orch_refusal("General runs in its conversation"));
    // Refers into `submission`, so it holds only until the return at the end moves that object
    // away.
    const auto& task_id = *submission.receipt.task;
    value = QIV_TRY(get("orch_task", task_id));
    if (!value) return std::unexpected(unknown_task_error(task_id));
    auto task = QIV_TRY(orch_read(TaskRecord::read_json(*value)));
    // Agent records are keyed by project and name: project "p1" and owner "writer" read
    // "p1/writer".
    value = QIV_TRY(get("orch_agent", std::string(project) + "/" + task.owner));
    if (!value) return std::unexpected(unknown_agent_error(task.owner));
    auto agent = QIV_TRY(orch_read(AgentRecord::read_json(*value)));
    if (agent.state == AgentState::suspended) return std::unexpected(orch_refusal("the selected agent is paused"));
    if (agent.state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent.name));
    // A task that belongs to no automation run skips this check.
    if (task.run) {
      value = QIV_TRY(get("automation_run", *task.run));
      if (!value) return std::unexpected(orch_refusal("the execution is unavailable"));
      auto run = QIV_TRY(orch_read(rec::read<Run>(*value)));
      if (!task_at_current_step(run, task, owner_token)) {
        return std::unexpected(orch_refusal("this task is outside the current automation step"));
      }
    }
    // The link is checked from both ends: the submission named this task, and the task has to name
    // the same key and conversation.
    if (task.submission != key || task.conversation != submission.receipt.conversation) {
      return std::unexpected(orch_refusal("the task no longer matches this submission"));
    }
    return AdmittedWork{std::move(submission), std::move(task), std::move(agent)};
  });
}

std::expected<WorkReceipt, OrchError> admit_submission(Orchestrator& orch, std::string_view key) {
  std::string task_id;
  WorkReceipt receipt;
  {
    auto context = QIV_TRY(load_admission_context(orch.store(), orch.project_id(), key, orch.owner_id()));
    orch.agents().enter_admitted(context.agent);
    // Copied out now because the task is moved away just below, and the hook needs the id after
    // this block.
    task_id = context.task.id;
    // A task already held keeps its entry, its completion signal and its
    // run token; one entered here starts finished when its record is.
    (void)orch.tasks().put_if_absent(std::move(context.task));
    receipt = std::move(context.submission.receipt);
  }
  const auto* hooks = orch.hooks();
  // The hook runs once agent and task are entered. Its error is returned in place of the receipt,
  // and the entries stay.
  if (hooks && hooks->dispatch_ready) QIV_TRY(hooks->dispatch_ready(orch, task_id));
  return receipt;
}

}  // namespace qiv::orchestrate

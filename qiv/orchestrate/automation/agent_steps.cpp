/*
 * Carries out an agent step of a run by turning it into a stored task and watching that task until
 * it ends. run_step takes the selection frozen for the step, passes General targets to their own
 * service, and otherwise submits the task, admits the submission and polls. The task, its
 * submission and the changed run step are written in one guarded transaction. Every later read
 * goes back to the store, because the run handed in is only a snapshot.
 */
#include "qiv/orchestrate/automation/agent_steps.hpp"

#include <utility>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/execution/stored_reads.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/state/stop_reason.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/orchestrate/admission/admit.hpp"

namespace qiv::orchestrate {

namespace {

// A finished state isn't enough. While an execution owner is still set the task counts as live, so
// its result and files are read only after the owner has let go.
bool task_ended(const TaskRecord& task) { return !is_unfinished(task.state) && !task.execution_owner; }

// The step's task spec: the prompt and bound input, under the run's work
// item, once; a legacy schedule standing for this step lends its policies.
std::expected<TaskSpec, OrchError> step_task_spec(store::StoreTxn& tx, const Run& run, const Step& step,
                                                  const Output& bound) {
  TaskSpec spec;
  spec.objective = std::get<AgentAction>(step.action).prompt;
  spec.context = bound.text;
  for (const auto& file : bound.files) spec.artifacts.push_back(file.id);
  spec.item = run.work;
  // By default a failed step isn't tried again. Only a legacy schedule raises this, for example to
  // 3 attempts for a schedule with 2 retries.
  spec.max_attempts = 1;
  const auto& legacy = run.revision.legacy;
  // The policies belong to the one step that stands for the schedule. Other steps of the same run
  // keep the defaults above.
  if (legacy && legacy->step == step.id) {
    for (const auto& after : legacy->after) {
      // Each predecessor is looked up in this project inside the same transaction, so an unknown
      // id refuses the step before a task that names it is stored.
      if (!QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kTaskRecordKind, after)))) {
        return std::unexpected(unknown_task_error(after));
      }
    }
    spec.after = legacy->after;
    spec.budget = legacy->budget;
    spec.rules = legacy->rules;
    if (legacy->work) spec.work = legacy->work;
    spec.max_attempts = legacy->max_attempts;
    spec.retry_delay_ms = legacy->retry_delay_ms;
  }
  return spec;
}

}  // namespace

// The same run and step give the same id each time, which is what lets a repeated submission be
// recognised. For run r1 and step s1 the hashed key is r1/s1.
std::string step_submission_id(std::string_view run, std::string_view step) {
  return "wr-" + blake3_hex(step_work_key(run, step));
}

// The hash covers the whole submission id, its "wr-" included, so the task id can be worked out
// from the run and step without reading the store.
std::string step_task_id(std::string_view submission) { return "t-" + blake3_hex(submission); }

std::expected<std::string, OrchError> submit_step_task(Orchestrator& orch, const Run& seen, std::size_t index,
                                                       const Step& definition, const Output& bound,
                                                       const FrozenSelection& selection) {
  const std::string submission_id = step_submission_id(seen.id, definition.id);
  const std::string task_id = step_task_id(submission_id);
  // The checks and the encoding that can refuse the step come before the first insert, and the
  // inserts share a transaction with the run update. A step is thus never marked running without
  // its task.
  auto automation = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::string, OrchError> {
        // The run is loaded again because the one passed in may be out of date. Loading it by
        // owner id also keeps a runtime that no longer holds the run from submitting for it.
        Run run = QIV_TRY(owned_run(tx, seen.id, orch.owner_id()));
        // The index was chosen against the earlier snapshot, so it is checked against the fresh
        // run before it is used on steps.
        if (index >= run.steps.size()) return orch_refused(std::string(kRunUnavailable));
        // Cancellation is checked before the lookup of an existing submission, so a cancelled run
        // is refused even when its task was already made.
        if (run.cancel_requested) return orch_refused("the execution was cancelled");
        const auto now = orch.now_ms();
        // An existing submission means an earlier call committed, and that commit also set the
        // step's receipt and phase. Saving the run is all that remains, and no second task is
        // made.
        if (QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kSubmissionKind, submission_id)))) {
          QIV_TRY(automation_run_save(tx, run, now));
          return run.automation;
        }
        std::vector<Artifact> files;
        std::vector<ArtifactRef> inputs;
        for (const auto& file : bound.files) {
          // Each file is resolved again for this step of the run, and one missing file refuses the
          // whole step. The task gets short references and the submission the full artifacts, so
          // the reference must be built before the artifact is moved away.
          auto found = QIV_TRY(find_bound_artifact_txn(tx, run, index, file.id));
          if (!found) return orch_refused("an explicitly bound file is unavailable");
          inputs.push_back(ArtifactRef{found->id, found->name, artifact_kind_text(found->kind)});
          files.push_back(std::move(*found));
        }
        const TaskSpec spec = QIV_TRY(step_task_spec(tx, run, definition, bound));
        // run_step has already checked this, but the function can be called on its own, and the
        // next line dereferences the agent.
        if (!selection.agent) return orch_refused("the step has no frozen agent");
        const std::string agent = selection.agent->name;
        const auto& step = run.steps[index];
        TaskRecord task = TaskRecord::make(task_id, run.project, agent, spec, std::nullopt,
                                           spec.budget.value_or(Budget{}), std::move(inputs), now);
        // These links lead from the task back to its submission, run and step. The scope and
        // conversation come from the run's step, not from the draft's definition.
        task.submission = submission_id;
        task.run = run.id;
        task.execution_scope = step.scope;
        task.execution_step = step.id;
        task.conversation = step.conversation;
        task.item = run.work;

        Submission submission;
        submission.receipt.id = submission_id;
        submission.receipt.project = run.project;
        submission.receipt.origin = "automation-step";
        submission.receipt.request = step_work_key(run.id, step.id);
        submission.receipt.digest = run.revision.digest;
        submission.receipt.conversation = step.conversation;
        submission.receipt.work = run.work;
        submission.receipt.model = selection.model;
        submission.receipt.task = task_id;
        submission.receipt.created_ms = now;
        submission.target = WorkTarget{AgentTarget{agent}};
        submission.spec = spec;
        submission.artifacts = std::move(files);
        // Encoding can fail, so it is done before either insert.
        auto value = submission.write_json();
        if (!value) return std::unexpected(orch_json_error(std::move(value.error().message)));
        QIV_TRY(orch_store(store::store_tx_record_insert(tx, kTaskRecordKind, task_id, task.write_json())));
        QIV_TRY(orch_store(store::store_tx_record_insert(tx, kSubmissionKind, submission_id, *value)));
        run.steps[index].receipt = task_id;
        run.steps[index].phase = StepPhase::running;
        QIV_TRY(automation_run_save(tx, run, now));
        return run.automation;
      }));
  // Sent after the commit, so a listener that reads the store on this event finds the new records.
  // It is also sent when the submission already existed.
  orch.events().emit(ev::Automation{automation, seen.id});
  return automation;
}

std::expected<Output, OrchError> TaskAgentSteps::run_step(Orchestrator& orch, ExecutionAuthority&, const Run& run,
                                                          std::size_t index, const Step& step, const Output& bound,
                                                          std::stop_token stop) {
  // The selection was fixed for the run beforehand. If it is missing the step is refused, and no
  // model is chosen in its place.
  const auto selection = run.selections.find(step.id);
  if (selection == run.selections.end()) return orch_refused("the step's frozen model is missing");
  const auto& action = std::get<AgentAction>(step.action);
  if (std::holds_alternative<GeneralTarget>(action.target)) {
    if (!general_) return orch_refused("a General agent step cannot run in this runtime");
    return general_->run_step(orch, run, index, step, bound, selection->second, stop);
  }
  if (!selection->second.agent) return orch_refused("the step has no frozen agent");
  const std::string task = step_task_id(step_submission_id(run.id, step.id));
  {
    // Authority is verified before anything is stored. The inner block releases it again, so it
    // isn't held during submission and the polling that follows.
    auto authority = QIV_TRY(ExecutionAuthority::open(orch, run.id, false));
    QIV_TRY(authority->verify());
  }
  QIV_TRY(submit_step_task(orch, run, index, step, bound, selection->second));
  // Admission needs the stored submission, so it follows the commit. A driver that takes up the
  // step again passes through both calls and reaches the same ids.
  QIV_TRY(admit_submission(orch, step_submission_id(run.id, step.id)));
  for (;;) {
    const Run seen = QIV_TRY(poll_run(orch.store(), orch.project_id(), run.id));
    // Cancelling doesn't leave the loop. The stop is requested again in each round until the task
    // has really ended, and the step's outcome is then read from its record.
    if (seen.cancel_requested) orch.tasks().tree_stop(task, StopReason::cancelled());
    auto authority = QIV_TRY(ExecutionAuthority::open(orch, run.id, false));
    // Authority can be lost while the task runs, so it is verified in every round. Unlike a
    // cancel, a failed check stops the task tree and returns at once without waiting for it to
    // end.
    if (auto verified = authority->verify(); !verified) {
      orch.tasks().tree_stop(task, StopReason::cancelled());
      return std::unexpected(std::move(verified.error()));
    }
    const TaskRecord record = QIV_TRY(load_task_record(orch.store(), orch.project_id(), task));
    if (task_ended(record)) {
      // A task that is done without a result gives empty text. Any other ending fails the step
      // with the task's own error, or with the general sentence if it has none.
      if (record.state == TaskState::done) return Output{record.result.value_or(""), record.outputs};
      return orch_refused(record.error.value_or("the agent did not complete its step"));
    }
    // The sleep gives false when a stop is requested. The task isn't stopped here, so a later
    // driver can find it under the same id and go on waiting.
    if (!clock_->sleep_for(poll_, stop)) return orch_refused("the runtime is stopping");
  }
}

}  // namespace qiv::orchestrate

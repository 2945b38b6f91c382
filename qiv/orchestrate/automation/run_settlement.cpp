/*
 * Decides who may drive a run and writes its end. The functions ending in txn work on an open
 * transaction and leave memory alone; their callers open a guarded transaction, and bring the work
 * items, tasks and schedules held in memory up to date after it has succeeded, with events sent
 * last. A run is claimed first, which writes its owner, and delivered later under that owner's
 * token. Two further functions look at one task's stored calls, found by scope and task id, before
 * it goes on or to collect its files.
 */
#include "qiv/orchestrate/automation/run_settlement.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/execution/turn_bookkeeping.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/stop_reason.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

std::expected<Run, OrchError> read_run(store::StoreTxn& tx, std::string_view id) {
  // An absent record arrives as an empty optional, not as an error; turning it into a refusal here
  // lets callers count on having a run.
  auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, id));
  if (!run) return orch_refused(std::string(kRunUnavailable));
  return std::move(*run);
}

std::expected<std::vector<TaskRecord>, OrchError> run_tasks(store::StoreTxn& tx, std::string_view run) {
  auto values = QIV_TRY(orch_store(store::store_tx_records_by_field(tx, kTaskRecordKind, "run", run)));
  std::vector<TaskRecord> tasks;
  tasks.reserve(values.size());
  // One unreadable record fails the whole call, so callers do not decide on a partial list.
  for (const auto& value : values) tasks.push_back(QIV_TRY(orch_read(TaskRecord::read_json(value))));
  return tasks;
}

// The pid is checked together with the process start because systems reuse pids. A task without an
// owner or pid, such as a queued one, counts as not held.
bool task_run_by_live_process(const TaskRecord& task) {
  return task.execution_owner && task.pid && process_owner_alive(*task.pid, task.pid_start);
}

// Whether a step cut off while running can be taken up again without
// repeating or hiding something that may have happened.
std::expected<bool, OrchError> step_may_resume(store::StoreTxn& tx, const Run& run, const StepExecution& step) {
  // The receipt is the id of the task that carries the step out, and its calls are stored under
  // that id; a step without one uses a key made from run and step.
  const std::string key = step.receipt.value_or(step_work_key(run.id, step.id));
  if (!step.receipt) {
    // A kept result settles the question before the calls are looked at, so even a change still
    // marked as running does not hold the step back.
    if (QIV_TRY(read_retained_step_result_txn(tx, key))) return true;
  } else {
    auto task = QIV_TRY(stored_record<TaskRecord>(tx, kTaskRecordKind, *step.receipt));
    if (!task) return orch_refused(std::string(kRunUnavailable));
    // While a live process holds the task, its state and result are not taken as an answer, and
    // the calls below decide.
    if (!task_run_by_live_process(*task)) {
      if (task->state == TaskState::done) return true;
      if (QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kWorkResultKind, task->id)))) return true;
    }
  }
  const auto calls = QIV_TRY(orch_store(store::store_tx_invocations_by_field(tx, step.scope, key)));
  // Without a call on record nothing shows how far the step came, so it counts as not resumable.
  if (calls.empty()) return false;
  for (const auto& call : calls) {
    // Tested before the risk, so an unfinished read blocks as well.
    if (call.status == InvocationStatus::running) return false;
    if (call.risk != RiskTier::mutate) continue;
    // A failed change may have taken effect before it failed, whereas a failed read can be
    // repeated and was skipped above.
    if (call.status == InvocationStatus::failed) return false;
    if (call.effect && call.effect->state == ExternalEffectState::unconfirmed) return false;
  }
  for (const auto& task : QIV_TRY(run_tasks(tx, run.id))) {
    // A parent marks a task as delegated. While one is open the step's work is still under way,
    // even if its own calls have all ended well.
    if (task.execution_step == step.id && task.parent && is_unfinished(task.state)) return false;
  }
  return true;
}

// Cuts long names after 80 characters and adds an ellipsis: 81 letters become 80 and the ellipsis.
std::string report_title(std::string_view name) { return clip_trimmed(name, 80); }

// Signs the report with the agent named by the first step; a run with no steps, another kind of
// action or an unnamed target is signed with the automation's name.
std::string report_from(const Run& run) {
  const auto& steps = run.revision.draft.steps;
  if (!steps.empty()) {
    if (const auto* agent = std::get_if<AgentAction>(&steps.front().action)) {
      if (const auto* named = std::get_if<AgentTarget>(&agent->target)) return named->name;
    }
  }
  return run.revision.draft.name;
}

std::expected<void, OrchError> report_post_for_run(store::StoreTxn& tx, const Run& run) {
  const auto& legacy = run.revision.legacy;
  if (!legacy || !legacy->report_to) return {};
  // A cancelled run posts nothing, although it has ended.
  if (run.phase != RunPhase::completed && run.phase != RunPhase::failed) return {};
  // Posts are stored under the run's id, so a post from an earlier settlement, sent or not, is
  // kept and no second one is made.
  if (QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kReportPostKind, run.id)))) return {};
  ReportDelivery post;
  post.run = run.id;
  post.session = *legacy->report_to;
  post.from = report_from(run);
  post.title = report_title(run.revision.draft.name);
  post.ok = run.phase == RunPhase::completed;
  if (post.ok) {
    post.text = run.output.text;
  } else {
    // Partial output goes ahead of the reason: output "Partial" with error "boom" gives "Partial",
    // a blank line, then "Could not finish: boom".
    if (!run.output.text.empty()) post.text = run.output.text + "\n\n";
    post.text += "Could not finish: " + run.error.value_or("The execution stopped");
  }
  post.state = "pending";
  return store_record(tx, kReportPostKind, run.id, post, true);
}

// Counts the run's outcome on the schedule that started it and returns the changed schedule for
// the copy in memory, or nothing when the schedule stays as it was.
std::expected<std::optional<ScheduleRecord>, OrchError> schedule_account_run(store::StoreTxn& tx, const Run& run,
                                                                            std::uint64_t now_ms) {
  std::string schedule_id;
  if (const auto* s = std::get_if<ScheduleOrigin>(&run.origin)) schedule_id = s->schedule;
  else if (const auto* m = std::get_if<ScheduleManualOrigin>(&run.origin)) schedule_id = m->schedule;
  else return std::nullopt;
  // A schedule that no longer exists does not stop the run from being delivered.
  auto stored = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, schedule_id));
  if (!stored) return std::nullopt;
  ScheduleRecord schedule = std::move(*stored);
  // Only the schedule's latest run counts, so an older one that ends late cannot reset or raise
  // the failures.
  if (schedule.target != run.automation || schedule.last_task != run.id) return std::nullopt;
  // Keeps a run that is settled twice from being counted twice.
  if (schedule.counted == run.id) return std::nullopt;
  schedule.counted = run.id;
  // A cancelled run takes neither branch: it is marked as counted but leaves the failures in a row
  // as they were.
  if (run.phase == RunPhase::completed) {
    schedule.failures = 0;
  } else if (run.phase == RunPhase::failed && schedule.failures < std::numeric_limits<std::uint32_t>::max()) {
    ++schedule.failures;
  }
  // The third failure in a row pauses: 2 becomes 3, which is above 2. A schedule already paused
  // skips this, so its definition is not written again.
  if (schedule.failures > 2 && !schedule.paused) {
    schedule.paused = true;
    schedule.next_ms.reset();
    auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, run.automation));
    if (!definition) return orch_refused("the automation is unavailable");
    // Goes into the same transaction as the pause, so the schedule and its automation cannot
    // disagree.
    definition->enabled = false;
    definition->updated_ms = now_ms;
    QIV_TRY(store_record(tx, kDefinitionKind, run.automation, *definition, false));
  }
  // Checked before the increment because an unsigned version would wrap to 0.
  if (schedule.version == std::numeric_limits<std::uint64_t>::max()) {
    return orch_refused("the schedule version limit was reached");
  }
  ++schedule.version;
  QIV_TRY(store_record(tx, kScheduleKind, schedule.id, schedule, false));
  return schedule;
}

}  // namespace

// The owner id written here is the token that deliver_run_result later presents to show that the
// run is its own.
RunOwner this_runtime(const Orchestrator& orch) {
  return RunOwner{orch.owner_id(), current_process_id(), current_process_start()};
}

std::expected<Settled, OrchError> settle_automation_turn_results_txn(store::StoreTxn& tx,
                                                                   const RunOwner& claimant,
                                                                   std::string_view run_id, std::uint64_t now_ms) {
  Run run = QIV_TRY(read_run(tx, run_id));
  const bool orphaned = !run.owner || !run_owner_is_alive(*run.owner);
  // A run without an owner counts as orphaned, which is how a newly admitted one gets its first
  // driver. Interrupted is named apart so that such a run can be tried again.
  if (!orphaned || !(run_phase_live(run.phase) || run.phase == RunPhase::interrupted)) return Settled{std::move(run), false};

  // One running step that cannot resume decides for the whole run; a run with no running step goes
  // straight to the claim.
  for (const auto& step : run.steps) {
    if (step.phase != StepPhase::running) continue;
    if (QIV_TRY(step_may_resume(tx, run, step))) continue;
    run.phase = RunPhase::interrupted;
    run.error = std::string(kRunInterruptedError);
    // The step itself stays marked as running, so a later settlement finds it and asks the same
    // question again.
    run.owner.reset();
    QIV_TRY(automation_run_save(tx, run, now_ms));
    return Settled{std::move(run), false};
  }
  run.owner = claimant;
  run.phase = RunPhase::running;
  // Clears the message left by an earlier interruption.
  run.error.reset();
  QIV_TRY(automation_run_save(tx, run, now_ms));
  return Settled{std::move(run), true};
}

std::expected<Run, OrchError> cancel_work_item_run(Orchestrator& orch, std::string_view run_id) {
  // Held until the function returns, so the stored item and its copy in memory change under one
  // hold.
  auto writing = orch.work().writing();
  std::optional<WorkItem> written;
  auto run = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<Run, OrchError> {
        Run run = QIV_TRY(read_run(tx, run_id));
        if (!run_phase_live(run.phase)) return run;
        // With a live owner this mark is all that is written; deliver_run_result_txn turns it into
        // the cancelled phase later.
        run.cancel_requested = true;
        const auto now = orch.now_ms();
        if (!run.owner || !run_owner_is_alive(*run.owner)) {
          run.phase = RunPhase::cancelled;
          run.owner.reset();
          auto item = QIV_TRY(stored_record<WorkItem>(tx, kWorkItemKind, run.work));
          if (!item) return orch_refused(std::string(kRunUnavailable));
          item->state = WorkState::todo;
          item->blocked.reset();
          item->done_ms.reset();
          item->updated_ms = now;
          QIV_TRY(store_record(tx, kWorkItemKind, item->id, *item, false));
          // Filled only for an orphaned run, and it tells the code after the transaction that the
          // item in memory must change too.
          written = std::move(*item);
        }
        QIV_TRY(automation_run_save(tx, run, now));
        return run;
      }));
  if (written) {
    orch.work().put(*written);
    orch.events().emit(ev::Work{*written, "user"});
  }
  orch.events().emit(ev::Automation{run.automation, run.id});
  return run;
}

std::expected<void, OrchError> check_interrupted_task_calls(Orchestrator& orch, std::string_view task_id) {
  std::string scope;
  {
    const auto record = orch.tasks().get(task_id);
    if (!record) return std::unexpected(unknown_task_error(task_id));
    const auto owner = orch.agents().get(record->owner);
    if (!owner) return std::unexpected(unknown_agent_error(record->owner));
    // Work that was not submitted or has not been attempted has no earlier calls to worry about.
    if (!record->submission || record->attempts == 0) return {};
    // The scope recorded on the task goes first, since the owner's scope is only the fallback.
    scope = record->execution_scope.value_or(owner->scope);
  }
  const auto calls = QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
    return orch_store(store::store_tx_invocations_by_field(tx, scope, task_id));
  }));
  for (const auto& call : calls) {
    if (call.risk != RiskTier::mutate) continue;
    // The error must equal the interruption text exactly. A change that failed for another reason
    // passes here, unlike in step_may_resume.
    if (call.status == InvocationStatus::running || call.error == runtime::session::kInterruptedCallError) {
      return orch_refused(call.action + " may already have happened; check its result before continuing this work");
    }
  }
  return {};
}

std::expected<std::vector<ArtifactRef>, OrchError> refresh_task_outputs(Orchestrator& orch, std::string_view task_id) {
  auto outputs = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::vector<ArtifactRef>, OrchError> {
        auto task = QIV_TRY(stored_record<TaskRecord>(tx, kTaskRecordKind, task_id));
        if (!task) return std::unexpected(unknown_task_error(task_id));
        std::string scope;
        if (task->execution_scope) {
          scope = *task->execution_scope;
        } else {
          auto agent = QIV_TRY(orch_store(
              store::store_tx_record_get_scoped(tx, kAgentRecordKind, agent_record_id(orch.project_id(), task->owner))));
          if (!agent) return std::unexpected(unknown_agent_error(task->owner));
          scope = QIV_TRY(orch_read(AgentRecord::read_json(*agent))).scope;
        }
        const auto calls = QIV_TRY(orch_store(store::store_tx_invocations_by_field(tx, scope, task->id)));
        for (const auto& call : calls) {
          for (const auto& id : call.produced) {
            // A missing file refuses the refresh before the task record is written, so the stored
            // outputs stay as they were.
            auto artifact = QIV_TRY(orch_store(store::store_tx_artifact_get_checked(tx, scope, id)));
            if (!artifact) return orch_refused("a produced work file is unavailable");
            if (is_before_snapshot(*artifact)) continue;
            // Comes before the duplicate test, so files already listed on the task are put into
            // the project as well.
            if (!task->run) QIV_TRY(orch_store(store::store_tx_artifact_put(tx, *artifact)));
            // Two calls that both produced a1 give one output. Outputs the task already had stay,
            // and new ones are added after them.
            if (std::ranges::any_of(task->outputs, [&](const ArtifactRef& o) { return o.id == artifact->id; })) continue;
            task->outputs.push_back(artifact_ref_of(*artifact));
          }
        }
        QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, task->id, task->write_json())));
        return task->outputs;
      }));
  orch.tasks().stored(task_id, [&](TaskRecord& task) { task.outputs = outputs; });
  return outputs;
}

void stop_execution_tasks(Orchestrator& orch, std::string_view run_id) {
  // The ids are gathered before the first stop, so ending a tree does not disturb the loop over
  // the tasks.
  std::vector<std::string> ids;
  for (const auto& task : orch.tasks().list()) {
    if (task.run == run_id && is_unfinished(task.state)) ids.push_back(task.id);
  }
  std::ranges::sort(ids);  // stopped in the order of their ids
  for (const auto& id : ids) orch.tasks().tree_stop(id, StopReason::cancelled());
}

std::expected<DeliveredRun, OrchError> deliver_run_result_txn(store::StoreTxn& tx, std::string_view token,
                                                            std::string_view run_id, RunPhase phase,
                                                            std::optional<std::string> error,
                                                            std::uint64_t now_ms) {
  // Refuses unless the token matches the run's owner, so a runtime that lost the run cannot write
  // its end.
  Run run = QIV_TRY(owned_run(tx, run_id, token));
  // A requested cancellation beats the phase and error passed in, even if the run completed
  // meanwhile.
  if (run.cancel_requested) {
    run.phase = RunPhase::cancelled;
    run.error.reset();
  } else {
    run.phase = phase;
    run.error = std::move(error);
  }
  const bool cancelled = run.phase == RunPhase::cancelled;
  if (auto step = std::ranges::find(run.steps, StepPhase::running, &StepExecution::phase); step != run.steps.end()) {
    step->phase = cancelled ? StepPhase::cancelled : StepPhase::failed;
    step->error = run.error;
  }

  DeliveredRun delivered;
  for (auto& task : QIV_TRY(run_tasks(tx, run.id))) {
    // A task held by a live process is left for that process to finish.
    if (!is_unfinished(task.state) || task_run_by_live_process(task)) continue;
    task.state = cancelled ? TaskState::cancelled : TaskState::failed;
    // The fallback text is used when the run has no error, as after a cancellation.
    task.error = run.error.value_or("the parent execution ended before this task started");
    task.finished_ms = now_ms;
    task.clear_execution();
    QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, task.id, task.write_json())));
    delivered.tasks.push_back(std::move(task));
  }

  auto item = QIV_TRY(stored_record<WorkItem>(tx, kWorkItemKind, run.work));
  if (!item) return orch_refused(std::string(kRunUnavailable));
  const bool completed = run.phase == RunPhase::completed;
  item->state = completed ? WorkState::done : WorkState::todo;
  item->done_ms = completed ? std::optional<std::uint64_t>(now_ms) : std::nullopt;
  item->blocked = run.error;
  item->updated_ms = now_ms;
  QIV_TRY(store_record(tx, kWorkItemKind, item->id, *item, false));
  delivered.work = std::move(*item);

  // Both this and the schedule count judge by run.phase, so they must come after it has been set
  // above.
  QIV_TRY(report_post_for_run(tx, run));
  delivered.schedule = QIV_TRY(schedule_account_run(tx, run, now_ms));
  QIV_TRY(automation_run_save(tx, run, now_ms));
  return delivered;
}

std::expected<void, OrchError> deliver_run_result(Orchestrator& orch, std::string_view run_id, RunPhase phase,
                                                  std::optional<std::string> error, const ReportDeliverer& deliver) {
  DeliveredRun delivered;
  {
    // Covers the transaction and the three updates of memory, and is let go before tasks are
    // stopped and reports are sent.
    auto writing = orch.work().writing();
    delivered = QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
      return deliver_run_result_txn(tx, orch.owner_id(), run_id, phase, error, orch.now_ms());
    }));
    for (const auto& task : delivered.tasks) orch.tasks().stored_end(task);
    if (delivered.schedule) orch.schedules().put(*delivered.schedule);
    orch.work().put(delivered.work);
  }
  stop_execution_tasks(orch, run_id);
  // Without a deliverer the post stays pending in the store for a later pass.
  if (deliver) {
    if (auto sent = deliver(orch); !sent) {
      log::error(kOrchestratorLog, "could not settle automation result delivery",
                 {{"run", std::string(run_id)}, {"error", sent.error().message}});
    }
  }
  orch.events().emit(ev::Work{delivered.work, "user"});
  return {};
}

}  // namespace qiv::orchestrate

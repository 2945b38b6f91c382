/*
 * Turns a trigger into an admitted run. The timer path and the by-hand path for schedules each
 * build a prepared start, and both go through one admission that derives the run's id from its
 * origin, writes in a single transaction with its events, and then updates the orchestrator's own
 * state. The by-hand path first looks for a run already made with the same key.
 */
#include "qiv/orchestrate/automation/run_admission.hpp"

#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {
namespace {

// Given to the admission as a callback for working out the schedule's next time. It advances a
// copy, so the caller's record is unchanged, and returns nothing when no further time is left.
std::optional<std::uint64_t> next_after_occurrence(const ScheduleRecord& schedule, std::uint64_t slot_ms,
                                                   std::uint64_t timer_ms) {
  ScheduleRecord copy = schedule;
  copy.advance_next(slot_ms, timer_ms);
  return copy.next_ms;
}

// What a new run needs of the automation: its definition's active revision
// and activation, as stored.
std::expected<PreparedActivation, OrchError> active_activation(store::StoreTxn& tx, std::string_view automation) {
  auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, automation));
  if (!definition) return orch_refused("the automation is unavailable");
  if (!definition->active_revision) return orch_refused("the automation has no active revision");
  if (!definition->activation) return orch_refused("the automation has no activation");
  // The definition and its activation are read in the same transaction, so the pair belongs
  // together. An activation that exists but is no longer active is refused below.
  auto activation = QIV_TRY(stored_record<PreparedActivation>(tx, kActivationKind, *definition->activation));
  if (!activation) return orch_refused("the activation is unavailable");
  if (activation->value.phase != ActivationPhase::active) return orch_refused("the activation was revoked");
  return std::move(*activation);
}

}  // namespace

std::expected<AdmittedRun, OrchError> admit_run(Orchestrator& orch, const PreparedStart& start) {
  QIV_TRY(run_origin_check_identity(start.origin));
  ExecutionAdmissionRequest request;
  // The id depends on project, automation and origin alone, so repeating a trigger names the same
  // run. Revision and inputs go into the digest instead: a repeat with other inputs has the same
  // id but a different digest.
  request.execution_id = execution_id_digest(orch.project_id(), start.automation, start.origin);
  request.input_digest = execution_input_digest(start.automation, start.revision, start.origin, start.inputs);
  request.origin = start.origin;
  request.automation = start.automation;
  request.revision = start.revision;
  request.prepared = start.prepared;
  request.inputs = start.inputs;
  request.timer_ms = start.timer_ms;
  request.verified_connection = start.verified_connection;

  // Held until the function returns, so it spans both the stored admission and the updates to the
  // board and work items that follow.
  auto writing = orch.work().writing();
  const AdmissionContext context{orch.project_id(), orch.now_ms(), next_after_occurrence};
  // Lives outside the two callbacks because the first fills it and the second, like the return,
  // reads it.
  std::optional<ExecutionAdmission> admitted;
  QIV_TRY(orch.events().emit_committing(
      [&](store::StoreTxn& tx) -> std::expected<std::vector<EventKind>, OrchError> {
        admitted = QIV_TRY(admit_execution(tx, context, request));
        std::vector<EventKind> kinds;
        // A work event is sent only when the admission yielded a work item; the automation event
        // is sent for each admission that succeeds.
        if (admitted->work_item) kinds.emplace_back(ev::Work{*admitted->work_item, "user"});
        kinds.emplace_back(ev::Automation{admitted->run.automation, admitted->run.id});
        return kinds;
      },
      [&] {
        // The admission may return no schedule, board or work item, so each is put into the
        // orchestrator's state only when present.
        if (admitted->schedule) orch.schedules().put(*admitted->schedule);
        if (admitted->board) orch.work().put(*admitted->board);
        if (admitted->work_item) orch.work().put(*admitted->work_item);
      }));
  return AdmittedRun{std::move(admitted->run), admitted->work_item.has_value()};
}

std::expected<std::string, OrchError> admit_scheduled_automation_run(Orchestrator& orch, const ScheduleRecord& schedule,
                                                                    const PreparedActivation& activation,
                                                                    std::uint64_t now_ms) {
  // Both values are dereferenced below, and together they name what runs and for which moment.
  if (!schedule.target || !schedule.next_ms) return orch_refused("the scheduled target or occurrence changed before admission");
  PreparedStart start;
  // The planned moment is part of the identity, not the time the timer fired: a late or repeated
  // firing for the same moment gives the same run id.
  start.origin = ScheduleOrigin{schedule.id, *schedule.next_ms};
  start.automation = *schedule.target;
  start.revision = activation.value.revision;
  start.prepared = activation;
  // The actual time is passed beside the planned one, so the next time can be worked out from
  // both.
  start.timer_ms = now_ms;
  return QIV_TRY(admit_run(orch, start)).run.id;
}

// Runs a schedule's automation at once, under a key chosen by the caller. Repeating the call with
// the same key returns the id of the run already admitted, as long as the schedule still has the
// same target.
std::expected<std::string, OrchError> admit_schedule_manual_run(Orchestrator& orch, const std::string& schedule,
                                                              const std::string& key) {
  const RunOrigin origin = ScheduleManualOrigin{schedule, key};
  // Holds either the earlier run or a start to admit; when the first is set, the second is left
  // empty.
  struct Prepared {
    std::optional<Run> earlier;
    PreparedStart start;
  };
  auto prepared = QIV_TRY(store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<Prepared, OrchError> {
        auto stored = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, schedule));
        if (!stored) return orch_refused("the schedule is unavailable");
        if (!stored->target) return orch_refused("the scheduled target changed");
        QIV_TRY(run_origin_check_identity(origin));
        const auto id = execution_id_digest(orch.project_id(), *stored->target, origin);
        // Looked up before the activation is read, so a repeated call still gets its run's id
        // after the activation has been revoked.
        if (auto earlier = QIV_TRY(stored_record<Run>(tx, kRunKind, id))) {
          // A stored run under this id must also match in automation and project before it is
          // taken as the answer.
          if (earlier->automation != *stored->target || earlier->project != orch.project_id()) {
            return orch_refused("the trigger identity names another execution");
          }
          return Prepared{std::move(*earlier), {}};
        }
        Prepared fresh;
        fresh.start.prepared = QIV_TRY(active_activation(tx, *stored->target));
        fresh.start.origin = origin;
        fresh.start.automation = *stored->target;
        // The revision is taken from the activation itself, so the run cannot pair one revision
        // with the authority of another.
        fresh.start.revision = fresh.start.prepared.value.revision;
        return fresh;
      }));
  if (prepared.earlier) return prepared.earlier->id;
  // Admission opens its own transaction after the one above has ended, and derives the same id
  // again from the same origin.
  return QIV_TRY(admit_run(orch, prepared.start)).run.id;
}

// Fills in both admission callbacks, so the dispatcher reaches this code through its services
// rather than by calling it directly.
void with_automation_admission(ScheduleDispatchServices& services) {
  services.admit_automation_run = admit_scheduled_automation_run;
  services.admit_automation_manual_run = admit_schedule_manual_run;
}

}  // namespace qiv::orchestrate

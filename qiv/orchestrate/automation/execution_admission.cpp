/*
 * Checks a start request against the stored records and, when all of it still holds, writes the
 * new run. admit_execution first looks for a run already stored under the request's id, then
 * checks the pending manual start or the activation, then the revision, inputs and files. Only
 * after these does admit_origin write, moving a schedule on or taking webhook quota, and the
 * board, conversations, projects, run and work item follow. All of it goes through one StoreTxn,
 * so a refusal after the first write depends on the caller's transaction rolling back.
 */
#include "qiv/orchestrate/automation/execution_admission.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/automation/start_checks.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/work/boards.hpp"
#include "qiv/orchestrate/work/schedule_checks.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_quota.hpp"

namespace qiv::orchestrate {

namespace {

// The phases in which a run still counts against the overlap and webhook limits. They are matched
// as text in the state index, so a phase left out here would let further runs in.
constexpr std::array<std::string_view, 3> kOpenPhases{"pending", "running", "waiting_approval"};
std::unexpected<OrchError> refuse_at_limit(std::string message, std::uint64_t limit) {
  return std::unexpected(admission_limit_refusal(std::move(message), limit));
}

// How many open runs of the project hold `text` at the index's field,
// counting at most `limit`.
std::expected<std::size_t, OrchError> open_runs(store::StoreTxn& tx, const store::StateIndex& by, std::string_view text,
                                                std::uint32_t limit) {
  // The rows come from the index's own kind, so the build stops if runs are no longer stored under
  // it.
  static_assert(kRunKind == std::string_view(store::kRunsByEndpointPhase.kind));
  const auto rows = QIV_TRY(orch_store(store::store_tx_records_in_states(tx, by, text, kOpenPhases, limit)));
  return rows.size();
}

// Holds the request to the ManualStart prepared for it: same request, revision and inputs. Then
// the agents seen at preparation are read again, so that a run does not start with an agent that
// has since changed or been terminated.
std::expected<void, OrchError> check_manual(store::StoreTxn& tx, const AdmissionContext& context,
                                            const ExecutionAdmissionRequest& request, const Definition& definition,
                                            const ManualOrigin& origin) {
  if (definition.revision != request.revision) return orch_refused("the automation changed before admission");
  const auto pending = QIV_TRY(stored_record<ManualStart>(tx, kManualStartKind, request.automation));
  if (!pending) return orch_refused("prepare this manual start before admission");
  if (pending->request != origin.request || pending->expected != request.revision ||
      !json_equal(rec::write_value(pending->inputs), rec::write_value(request.inputs)))
    return orch_refused("another manual start is pending; recover it first");
  for (const auto& [agent, observed] : request.prepared.observed) {
    const auto value =
        QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kAgentRecordKind, context.project + "/" + agent)));
    if (!value) return std::unexpected(unknown_agent_error(agent));
    const auto record = QIV_TRY(orch_read(AgentRecord::read_json(*value)));
    if (record.state == AgentState::terminated ||
        !json_equal(rec::write_value(record.spec), rec::write_value(observed)))
      return orch_refused("an agent changed before execution admission");
  }
  return {};
}

std::expected<void, OrchError> check_activation(store::StoreTxn& tx, const ExecutionAdmissionRequest& request,
                                                const Definition& definition) {
  // Running a schedule by hand works while the automation is disabled, but it still needs the
  // matching active revision and activation.
  const bool enabled = definition.enabled || std::holds_alternative<ScheduleManualOrigin>(request.origin);
  if (!enabled || definition.active_revision != request.revision ||
      definition.activation != request.prepared.value.id)
    return orch_refused("the automation changed before admission");
  // The stored activation decides, not the phase in the request's own copy, which may have been
  // made before a revocation.
  const auto stored = QIV_TRY(stored_record<PreparedActivation>(tx, kActivationKind, request.prepared.value.id));
  if (!stored) return orch_refused(std::string(kRunUnavailable));
  if (stored->value.phase != ActivationPhase::active) return orch_refused("the activation was revoked before admission");
  return {};
}

// Notes a run on the schedule in memory; the caller stores it. The two counters end differently:
// runs stays at 4294967295 once there, while a version at its maximum refuses the start. The
// record is by then partly changed, but both callers return without storing it.
std::expected<void, OrchError> count_schedule_run(ScheduleRecord& schedule, std::string_view execution_id,
                                                  std::uint64_t last_ms) {
  if (schedule.runs < std::numeric_limits<std::uint32_t>::max()) ++schedule.runs;
  schedule.last_ms = last_ms;
  schedule.last_task = std::string(execution_id);
  if (schedule.version == std::numeric_limits<std::uint64_t>::max())
    return orch_refused("the schedule version limit was reached");
  ++schedule.version;
  return {};
}

// Admits the one slot that the schedule has next. Storing the moved next_ms in the same
// transaction consumes that slot, so a later request for it no longer matches.
std::expected<ScheduleRecord, OrchError> admit_schedule(store::StoreTxn& tx, const AdmissionContext& context,
                                                        const ExecutionAdmissionRequest& request,
                                                        const Definition& definition, const ScheduleOrigin& origin) {
  if (!request.timer_ms) return orch_refused("scheduled admission requires the timer occurrence");
  const std::uint64_t timer_ms = *request.timer_ms;
  auto schedule = QIV_TRY(schedule_load_for_execution(tx, origin.schedule));
  // The slot must equal next_ms, must not lie after the timer and must be later than
  // target_since_ms. With next_ms and slot at 1000, a timer of 999 is refused and 1500 passes.
  // next_ms is tested before it is read, as a schedule with no further slot has none.
  const bool same = definition.schedule == origin.schedule && schedule.target == request.automation &&
                    !schedule.paused && schedule.next_ms && origin.slot_ms <= timer_ms &&
                    *schedule.next_ms == origin.slot_ms && origin.slot_ms > schedule.target_since_ms;
  if (!same) return orch_refused("the scheduled target or occurrence changed before admission");
  // Two open runs already decide the refusal, so counting stops at three. overlap allows a second
  // open run but no third.
  const auto open = QIV_TRY(open_runs(tx, store::kRunsBySchedulePhase, origin.schedule, 3));
  if (open >= 2 || (open == 1 && !schedule.overlap)) return orch_refused("the earlier scheduled execution is still open");
  QIV_TRY(count_schedule_run(schedule, request.execution_id, timer_ms));
  schedule.next_ms = schedule.when.once ? std::nullopt : context.advance_next(schedule, origin.slot_ms, timer_ms);
  QIV_TRY(store_record(tx, kScheduleKind, schedule.id, schedule, false));
  return schedule;
}

// Runs a schedule on request. Pause and next slot are not looked at, and next_ms stays as it is,
// so the planned occurrence is kept.
std::expected<ScheduleRecord, OrchError> admit_schedule_manual(store::StoreTxn& tx, const AdmissionContext& context,
                                                               const ExecutionAdmissionRequest& request,
                                                               const Definition& definition,
                                                               const ScheduleManualOrigin& origin) {
  auto schedule = QIV_TRY(schedule_load_for_execution(tx, origin.schedule));
  if (definition.schedule != origin.schedule || schedule.target != request.automation)
    return orch_refused("the scheduled target changed before manual admission");
  // Counted by automation here, not by schedule as for a timed occurrence, so runs that another
  // kind of start left open hold this one back too.
  const auto open = QIV_TRY(open_runs(tx, store::kRunsByAutomationPhase, request.automation, 3));
  if (open >= 2 || (open == 1 && !schedule.overlap)) return orch_refused("the earlier execution is still open");
  QIV_TRY(count_schedule_run(schedule, request.execution_id, context.now_ms));
  // The id is derived from project, schedule and request, so the receipt can be found again from
  // these three alone.
  const auto receipt_id = QIV_TRY(request_inputs_digest(context.project, origin.schedule, origin.request));
  const ScheduleRunReceipt receipt{origin.schedule, origin.request, request.execution_id,
                                   ScheduleExecutionKind::automation, context.now_ms};
  QIV_TRY(store_record(tx, kScheduleRunReceiptKind, receipt_id, receipt, true));
  QIV_TRY(store_record(tx, kScheduleKind, schedule.id, schedule, false));
  return schedule;
}

// The live endpoint must match both the snapshot frozen in the activation and the connection
// verified for this delivery. Limits come last: open runs first, then the endpoint's hourly quota,
// then the one shared by all webhooks.
std::expected<void, OrchError> admit_webhook(store::StoreTxn& tx, const AdmissionContext& context,
                                             const ExecutionAdmissionRequest& request, const WebhookOrigin& origin) {
  const auto endpoint = QIV_TRY(webhook_endpoint_load(tx, origin.endpoint));
  if (!endpoint.active) return orch_refused("the webhook has no active connection");
  const auto& snapshot = request.prepared.value.webhook;
  if (!snapshot) return orch_refused("the activation has no verified webhook connection");
  const auto& active = *endpoint.active;
  // Built from the endpoint as stored now, in the snapshot's form, so one comparison catches a
  // changed connection, account, address or hourly limit.
  const WebhookSnapshot now{endpoint.id, active.id, endpoint.account, active.url, active.max_per_hour};
  const auto& verified = request.verified_connection;
  // The verification must be strictly later than active_since_ms: with that at 100, a verified_ms
  // of 100 is refused and 101 passes. `verified` is tested before it is read.
  const bool unchanged = endpoint.enabled && endpoint.automation == request.automation &&
                         endpoint.project == context.project && endpoint.account == origin.account &&
                         origin.source == "webhook" && verified && verified->connection == active.id &&
                         verified->verified_ms > endpoint.active_since_ms && rec::equal(now, *snapshot);
  if (!unchanged) return orch_refused("the verified webhook connection changed before admission");
  // The new run is not stored yet, so having the limit open already leaves no room for it.
  if (QIV_TRY(open_runs(tx, store::kRunsByEndpointPhase, endpoint.id, kWebhookPendingRuns + 1)) >= kWebhookPendingRuns)
    return refuse_at_limit("the webhook pending-run limit was reached", kWebhookPendingRuns);
  // Start of the current full hour. At 7200005 ms, with 3600000 ms to the hour, the window is
  // 7200000; uses before 10800000 share it, and the count then starts anew.
  const std::uint64_t window = context.now_ms - context.now_ms % kHourMs;
  const bool endpoint_use =
      QIV_TRY(orch_store(store::store_tx_quota_take(tx, "webhook:" + endpoint.id, window, snapshot->max_per_hour)));
  if (!endpoint_use) return refuse_at_limit("the webhook admission limit was reached", snapshot->max_per_hour);
  // By now the endpoint's own use has been taken. A refusal here gives it back through the
  // rollback and not by any code of this function.
  if (!QIV_TRY(orch_store(store::store_tx_quota_take(tx, "webhook:all", window, kWebhookRunsPerHour))))
    return refuse_at_limit("the webhook admission limit was reached", kWebhookRunsPerHour);
  return {};
}

// Dispatches to the checks of the origin's kind. A schedule comes back when its record was
// changed; webhook and manual starts return none, the latter having had their check earlier.
std::expected<std::optional<ScheduleRecord>, OrchError> admit_origin(store::StoreTxn& tx,
                                                                     const AdmissionContext& context,
                                                                     const ExecutionAdmissionRequest& request,
                                                                     const Definition& definition) {
  if (const auto* schedule = std::get_if<ScheduleOrigin>(&request.origin))
    return QIV_TRY(admit_schedule(tx, context, request, definition, *schedule));
  if (const auto* manual = std::get_if<ScheduleManualOrigin>(&request.origin))
    return QIV_TRY(admit_schedule_manual(tx, context, request, definition, *manual));
  if (const auto* webhook = std::get_if<WebhookOrigin>(&request.origin))
    QIV_TRY(admit_webhook(tx, context, request, *webhook));
  return std::nullopt;
}

SessionRecord new_conversation(std::string project, std::string title, const std::string& work_item,
                               std::optional<std::string> model, bool managed) {
  auto session = SessionRecord::make(new_uuid_v4(), std::move(project), execution_carry_policy(), std::move(model));
  session.title = std::move(title);
  session.work_item = work_item;
  session.execution_managed = managed;
  return session;
}

std::expected<Json, OrchError> session_value(const SessionRecord& session) {
  auto value = rec::try_write_value(session);
  if (!value) return std::unexpected(orch_json_error(std::move(value.error().message)));
  return std::move(*value);
}

}  // namespace

CarryPolicy execution_carry_policy() { return CarryPolicy{3, 300, 500, 4000, 2000, 8, 160}; }

std::expected<ExecutionAdmission, OrchError> admit_execution(store::StoreTxn& tx, const AdmissionContext& context,
                                                           const ExecutionAdmissionRequest& request) {
  // A repeated trigger is answered before anything else is looked at.
  if (auto stored = QIV_TRY(stored_record<Run>(tx, kRunKind, request.execution_id))) {
    // The id says which trigger fired, the digest what it brought. Equal ids with different inputs
    // must not hand back a run that worked on other inputs.
    if (stored->input_digest != request.input_digest)
      return orch_refused("this trigger identity already names another execution");
    return ExecutionAdmission{std::move(*stored), std::nullopt, std::nullopt, std::nullopt};
  }
  const auto* manual = std::get_if<ManualOrigin>(&request.origin);
  // Comes after the replay, so a run that already exists is returned even if a cancellation is
  // stored for its id.
  if (manual) {
    const auto cancelled =
        QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, "automation_start_cancelled", request.execution_id)));
    if (cancelled) return orch_refused("this manual start was cancelled; use a new request");
  }
  const auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, request.automation));
  if (!definition) return orch_refused(std::string(kRunUnavailable));
  if (manual)
    QIV_TRY(check_manual(tx, context, request, *definition, *manual));
  else
    QIV_TRY(check_activation(tx, request, *definition));

  // From here on the stored revision supplies name, steps and trigger; the request merely gives
  // its number.
  const Revision revision = QIV_TRY(automation_revision_check(tx, request.automation, request.revision));
  QIV_TRY(automation_inputs_check(revision, request.inputs));
  // A start by hand skips this and so works for an automation with any trigger.
  if (!manual && !trigger_admits(revision.draft.trigger, request.origin))
    return orch_refused("the trigger does not match this automation");
  for (const auto& [name, value] : request.inputs) {
    const auto* files = std::get_if<FilesInput>(&value);
    if (!files) continue;
    for (const auto& id : files->ids)
      if (!QIV_TRY(orch_store(store::store_tx_artifact_get(tx, id))))
        return orch_refused("an input file is unavailable in this project");
  }
  // The first step that writes, kept behind the checks that only read.
  auto schedule = QIV_TRY(admit_origin(tx, context, request, *definition));

  // Creation: the board, the work item, the conversations and step projects,
  // then the run and its work item.
  // The board of the goal "Board", found through the goal index.
  auto state = QIV_TRY(board_state_load(tx));
  const Board board = QIV_TRY(store_board_apply_change(state, tx, context.project, "user", "Board", std::nullopt));
  const auto& name = revision.draft.name;
  // The conversations and the run need the item's id, so it is made here, though its record is
  // inserted last.
  WorkItem item = QIV_TRY(unused_work_item(tx, [&] { return WorkItem::make(context.project, board.id, "user", name); }));
  const auto conversation = new_conversation(context.project, name, item.id, std::nullopt, false);
  QIV_TRY(orch_store(store::store_tx_session_insert(tx, conversation.id, QIV_TRY(session_value(conversation)))));

  Run run;
  run.id = request.execution_id;
  run.project = context.project;
  run.automation = request.automation;
  run.revision = revision;
  // Left empty for a start by hand, though the selections, agents and descriptors are still taken
  // from the prepared value.
  if (!manual) run.activation = request.prepared.value.id;
  run.selections = request.prepared.value.selections;
  run.agents = request.prepared.value.agents;
  run.descriptors = request.prepared.value.descriptors;
  run.origin = request.origin;
  run.inputs = request.inputs;
  run.input_digest = request.input_digest;
  run.phase = RunPhase::pending;
  run.work = item.id;
  run.conversation = conversation.id;
  // Each step gets a child project and a conversation inside it, in the draft's order. The
  // StepExecution ties them to the step's id.
  for (const auto& step : revision.draft.steps) {
    Project project = Project::make(step.name, "");
    project.parent = context.project;
    QIV_TRY(orch_store(store::store_tx_execution_project_insert(tx, project)));
    std::optional<std::string> model;
    if (const auto selection = run.selections.find(step.id); selection != run.selections.end())
      model = selection->second.model;
    const auto step_conversation = new_conversation(project.id, step.name, item.id, std::move(model), true);
    QIV_TRY(orch_store(
        store::store_tx_execution_session_insert(tx, step_conversation.id, QIV_TRY(session_value(step_conversation)))));
    StepExecution execution;
    execution.id = step.id;
    execution.scope = project.id;
    execution.conversation = step_conversation.id;
    run.steps.push_back(std::move(execution));
  }
  run.output = Output{"", {}};
  run.created_ms = run.updated_ms = context.now_ms;
  QIV_TRY(store_record(tx, kRunKind, run.id, run, true));
  auto item_value = item.write_json();
  if (!item_value) return std::unexpected(orch_json_error(std::move(item_value.error().message)));
  QIV_TRY(orch_store(store::store_tx_record_insert(tx, kWorkItemKind, item.id, *item_value)));
  return ExecutionAdmission{std::move(run), std::move(item), board, std::move(schedule)};
}

OrchError admission_limit_refusal(std::string sentence, std::uint64_t limit) {
  OrchError out = orch_refusal(std::move(sentence));
  out.fields = std::move(out.fields).with_form("limit", std::to_string(limit));
  return out;
}

// Tells a reached limit from another refusal by its "limit" field; the sentence is not looked at.
bool is_admission_limit(const OrchError& error) {
  return error.kind == OrchErrorKind::NotAllowed && error.fields.find("limit") != nullptr;
}

}  // namespace qiv::orchestrate

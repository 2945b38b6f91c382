/*
 * Admits one prepared request inside a single store transaction that admission_run opens and
 * admission_body carries out. The body answers a replay first, then rechecks what was looked up
 * before the transaction, picks the work item, settles its conversation, and takes either a
 * General turn slot or a new agent task. The item, session, schedule and task are changed as local
 * copies and written back by the step that finishes with them, the item last but one, just before
 * the submission. A refusal at one step therefore also undoes the records the earlier steps wrote.
 * Busy travels beside the error in a flag, so that admission_run can tell it from a real refusal.
 */
#include "qiv/orchestrate/admission/admission_txn.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/execution/task_creation_store.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"
#include "qiv/orchestrate/work/boards.hpp"
#include "qiv/orchestrate/work/submission_txn.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::string_view kAgentKind = "orch_agent";
constexpr std::string_view kTaskKind = "orch_task";
constexpr std::string_view kRunKind = "automation_run";
constexpr std::string_view kSequenceKind = "orch_work_receipt_sequence";
constexpr std::string_view kExecutionScopeKind = "session_execution_scope";
// Fifteen minutes. The test against it is strict, so an occurrence exactly 900000 ms late is still
// admitted and one 900001 ms late is not.
constexpr std::uint64_t kLateLimitMs = 900000;
// Compared with a strict "greater than": two failures in a row still let the next occurrence run,
// three stop it.
constexpr std::uint32_t kFailureLimit = 2;
constexpr std::size_t kConversationTitleChars = 120;
constexpr std::size_t kLogObjectiveChars = 100;

using store::StoreTxn;

// Holds a counter at its maximum instead of letting it wrap to zero, which would make a long
// failure streak or run count look new.
template <typename T>
T saturating_inc(T value) {
  return value == std::numeric_limits<T>::max() ? value : value + 1;
}

// An empty optional means that no record is stored; an error means that the store itself failed.
// Callers rely on the difference to word their own refusals.
std::expected<std::optional<Json>, OrchError> get(StoreTxn& tx, std::string_view kind, std::string_view id) {
  return orch_store(store::store_tx_record_get_scoped(tx, kind, id));
}

// A missing task gives an empty optional, but a stored one that cannot be parsed is an error, so a
// damaged record is not mistaken for a deleted one.
std::expected<std::optional<TaskRecord>, OrchError> get_task(StoreTxn& tx, std::string_view id) {
  auto value = QIV_TRY(get(tx, kTaskKind, id));
  if (!value) return std::nullopt;
  return orch_read(TaskRecord::read_json(*value));
}

// The tasks of the item's list the store holds, last first.
std::expected<bool, OrchError> any_open_task(StoreTxn& tx, const WorkItem& item,
                                             const std::optional<std::string>& except_owner) {
  // Admission appends new tasks to the end of the list, so walking backwards tends to meet an open
  // one early and saves reads.
  for (auto it = item.tasks.rbegin(); it != item.tasks.rend(); ++it) {
    auto task = QIV_TRY(get_task(tx, *it));
    // Ids whose record is gone are skipped. With except_owner set, that agent's own open tasks do
    // not count, so an agent may take a further task on an item it already works on; without it,
    // an open task of whichever owner counts.
    if (task && is_unfinished(task->state) && (!except_owner || task->owner != *except_owner)) return true;
  }
  return false;
}

// `made` is filled only when this transaction inserted the board. It goes out with the outcome so
// that the new board can be announced.
struct ItemChoice {
  WorkItem item;
  std::optional<Board> made;
};

// Either loads the item the request names or makes a new one on the latest board. A new item is
// only built here, not stored: admission_body writes it once the conversation, tasks and state
// have been filled in.
std::expected<ItemChoice, OrchError> choose_item(StoreTxn& tx, const PreparedSubmission& p) {
  if (p.spec.item) {
    auto value = QIV_TRY(get(tx, kWorkItemKind, *p.spec.item));
    if (!value) return std::unexpected(orch_refusal("no board item `" + *p.spec.item + "`"));
    return ItemChoice{QIV_TRY(orch_read(WorkItem::from_value(*value))), std::nullopt};
  }
  // The latest board by activity, from the newest boards' and items' index
  // entries: a project with many boards or items costs no more than one
  // with few.
  auto state = QIV_TRY(board_state_load(tx));
  std::optional<Board> chosen;
  std::optional<Board> made;
  if (const Board* latest = QIV_TRY(board_state_latest(tx, state))) chosen = *latest;
  // Reached with nothing chosen only when no latest board was found, so the first request creates
  // the board its item needs.
  if (!chosen) {
    made = QIV_TRY(store_board_insert(tx, p.project, "user", "Board", std::nullopt));
    chosen = made;
  }
  auto title = trim_unicode_whitespace(p.spec.objective);
  auto item = QIV_TRY(unused_work_item(tx, [&] { return WorkItem::make(p.project, chosen->id, "user", title); }));
  return ItemChoice{std::move(item), std::move(made)};
}

// The selected submission's conversation, when it has one.
std::expected<std::optional<std::string>, OrchError> selected_conversation(StoreTxn& tx, const PreparedSubmission& p,
                                                                         const WorkItem& item) {
  // Without a selected submission the caller falls back to its own choice. The same happens when
  // the selected one has an empty conversation id, which is why that case returns an empty
  // optional and not a refusal.
  if (!p.selected) return std::nullopt;
  auto value = QIV_TRY(get(tx, kSubmissionKind, *p.selected));
  if (!value) return std::unexpected(orch_refusal("the selected execution is unavailable"));
  auto selected = QIV_TRY(orch_read(Submission::from_value(*value)));
  // Targets are compared in their written JSON form, so the kind of target and its contents have
  // to match together.
  const bool same_target = json_equal(rec::write_value(selected.target), rec::write_value(p.target));
  if (selected.receipt.work != item.id || !same_target || selected.receipt.parent) {
    return std::unexpected(orch_refusal("the selected execution belongs to another work item or target"));
  }
  if (selected.receipt.conversation.empty()) return std::nullopt;
  return selected.receipt.conversation;
}

// The caller supplies the refusal text, because a missing session means something different at
// each point where it is read.
std::expected<SessionRecord, OrchError> read_session(StoreTxn& tx, std::string_view id, std::string_view missing) {
  auto value = QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, id)));
  if (!value) return std::unexpected(orch_refusal(std::string(missing)));
  return orch_read(SessionRecord::from_json(*value));
}

// Turns a record's write error into an OrchError, so that writing a record can be chained in the
// same expression as storing it.
std::expected<Json, OrchError> written(std::expected<Json, rec::WriteError> value) {
  if (!value) return std::unexpected(orch_json_error(value.error().message));
  return std::move(*value);
}

// The conversation the work runs in, made and bound as needed.
std::expected<SessionRecord, OrchError> settle_conversation(StoreTxn& tx, const PreparedSubmission& p, WorkItem& item) {
  // The order of choice is the selected submission's conversation, then, for a plain work request
  // only, the item's own, and otherwise a new one. A schedule's run skips the item's conversation,
  // so without a selected submission it starts a fresh one.
  auto chosen = QIV_TRY(selected_conversation(tx, p, item));
  if (!chosen && p.kind() == SubmissionOriginKind::work && item.conversation) chosen = item.conversation;
  if (chosen) {
    // Read only to prove that the conversation still exists; the copy that gets changed is read
    // further down.
    QIV_TRY(read_session(tx, *chosen, "this work's conversation was deleted; start a new work item"));
  } else {
    auto made = SessionRecord::make(new_uuid_v4(), p.project, CarryPolicy{}, p.model);
    made.title = clip_trimmed(p.spec.objective, kConversationTitleChars);
    made.work_item = item.id;
    QIV_TRY(orch_store(store::store_tx_session_insert(tx, made.id, QIV_TRY(written(made.write_json())))));
    // The first conversation stays the item's own, and later ones made for schedule runs do not
    // replace it. The change reaches the store when admission_body writes the item.
    if (!item.conversation) item.conversation = made.id;
    chosen = made.id;
  }
  // A conversation made just above has a new id, so a work request that names report_to can pass
  // only when it continues that same existing conversation.
  if (p.kind() == SubmissionOriginKind::work && p.spec.report_to && *p.spec.report_to != *chosen) {
    return std::unexpected(orch_refusal("a work submission cannot report into another conversation"));
  }
  // Read back from the store so that a new and an existing conversation follow one path from here
  // on.
  auto session = QIV_TRY(read_session(tx, *chosen, "the work conversation was deleted"));
  bool changed = false;
  // Done once per conversation: a child project of the request's project becomes its execution
  // scope, and a scope record under the project's id points back to the session and the item.
  // Later admissions in the conversation find the scope set and reuse it.
  if (!session.execution_scope) {
    auto project = Project::make(session.title, "");
    project.parent = p.project;
    QIV_TRY(orch_store(store::store_tx_execution_project_insert(tx, project)));
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, kExecutionScopeKind, project.id,
                                                     Json::object({{"session", session.id}, {"work", item.id}}))));
    session.execution_scope = project.id;
    changed = true;
  }
  // A conversation serves one work item. An unbound one is claimed here, while one bound elsewhere
  // is refused, and that refusal also drops a scope project inserted just above.
  if (!session.work_item) {
    session.work_item = item.id;
    changed = true;
  } else if (*session.work_item != item.id) {
    return std::unexpected(orch_refusal("this conversation belongs to another work item"));
  }
  if (changed) QIV_TRY(orch_store(store::store_tx_session_update(tx, session.id, QIV_TRY(written(session.write_json())))));
  return session;
}

// The schedule's checks and its record of the run (a schedule's occurrence
// or manual run only).
std::expected<void, OrchError> schedule_run(StoreTxn& tx, const PreparedSubmission& p, TaskRecord& task,
                                            std::uint64_t clock_ms) {
  // Needs p.schedule to be set and the task not yet stored: it fills in the task's schedule, slot
  // and handoff key, which the caller then writes with the task.
  const auto& occurrence = *p.schedule;
  const bool scheduled = occurrence.kind == SubmissionOriginKind::scheduled;
  // The later of the two times is used, so a clock reading behind the moment the occurrence was
  // noted cannot make the run look earlier than it is.
  const std::uint64_t now = std::max(clock_ms, occurrence.noted_ms);
  auto value = QIV_TRY(get(tx, kScheduleKind, occurrence.schedule.id));
  if (!value) return std::unexpected(orch_refusal("the schedule was removed before admission"));
  auto schedule = QIV_TRY(orch_read(ScheduleRecord::from_value(*value)));
  // The schedule must be the version the occurrence was prepared from, with the same agent and no
  // target. Only a scheduled run also needs it unpaused and still due at this exact time, so a
  // manual run may start a paused schedule.
  const bool fits = schedule.version == occurrence.schedule.version && !schedule.target &&
                    schedule.agent == task.owner &&
                    (!scheduled || (!schedule.paused && schedule.next_ms == occurrence.at_ms));
  if (!fits) return std::unexpected(orch_refusal("the scheduled target or occurrence changed before admission"));

  // The index queried below must hold the same record kind that get_task reads and admission_body
  // inserts; otherwise the count of open runs would look at other records.
  static_assert(kTaskKind == std::string_view(store::kTasksBySchedule.kind));
  auto rows = QIV_TRY(orch_store(store::store_tx_records_indexed(tx, store::kTasksBySchedule, schedule.id)));
  std::size_t open = 0;
  for (const auto& row : rows) {
    if (is_unfinished(QIV_TRY(orch_read(TaskRecord::read_json(row))).state)) ++open;
  }
  // The new task is not stored yet, so `open` counts earlier runs only. Overlap allows one of
  // them: with it set, one open run passes and two refuse, which keeps a schedule to two open runs
  // at the most.
  if (open > 1 || (open == 1 && !schedule.overlap)) {
    return std::unexpected(orch_refusal("a previous scheduled execution is still open"));
  }
  if (scheduled && schedule.if_missed == IfMissed::skip) {
    const std::uint64_t late = now > occurrence.at_ms ? now - occurrence.at_ms : 0;
    if (late > kLateLimitMs) return std::unexpected(orch_refusal("the occurrence expired while preparing its model"));
  }
  // `counted` names the last task whose result is already in the failure count, so one result is
  // not added twice. A task still unfinished is left uncounted; a finished one that did not fail
  // resets the streak to zero.
  if (schedule.last_task && schedule.counted != schedule.last_task) {
    auto last = QIV_TRY(get_task(tx, *schedule.last_task));
    if (last && !is_unfinished(last->state)) {
      schedule.counted = last->id;
      schedule.failures = last->state == TaskState::failed ? saturating_inc(schedule.failures) : 0;
    }
  }
  // With two failures stored and the last task failed as well, the count becomes 3 and the run is
  // refused. The refusal comes before the schedule is written, so the next try starts from the
  // stored 2 and reaches the same answer. Manual runs are not held back.
  if (scheduled && schedule.failures > kFailureLimit) {
    return std::unexpected(orch_refusal("the previous executions failed repeatedly; review and resume this schedule"));
  }

  // An admitted run clears the traces of earlier failed admissions. The noted slot is left alone
  // by a manual run, which does not use up the scheduled occurrence.
  schedule.admission_error.reset();
  schedule.admission_retry_ms.reset();
  schedule.admission_failures = 0;
  if (scheduled) schedule.admission_slot_ms.reset();
  task.schedule = schedule.id;
  task.slot = occurrence.at_ms;
  schedule.runs = saturating_inc(schedule.runs);
  schedule.last_ms = occurrence.noted_ms;
  schedule.last_task = task.id;
  // A manual run leaves the next due time as it was.
  if (scheduled) schedule.advance_next(occurrence.at_ms, now);
  if (schedule.version == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(orch_refusal("the schedule version limit was reached"));
  }
  // Raising the version makes the check above refuse another occurrence prepared from the old one.
  // Wrapping round would let old versions match again, hence the refusal at the maximum.
  ++schedule.version;

  // A run that came with a request key leaves a receipt under a digest of project, schedule and
  // key. The task keeps the same digest, which ties the two together.
  if (occurrence.request) {
    auto id = QIV_TRY(request_inputs_digest(p.project, schedule.id, *occurrence.request));
    ScheduleRunReceipt receipt{schedule.id, *occurrence.request, task.id, ScheduleExecutionKind::task, clock_ms};
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, kScheduleRunReceiptKind, id, rec::write_value(receipt))));
    task.handoff_key = id;
  }
  QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kScheduleKind, schedule.id, schedule.write_json())));
  return {};
}

// Numbers the receipts of one work item from 1. A stored last of 4 gives 5 and stores 5; if the
// admission later fails, the rollback returns the number.
std::expected<std::uint64_t, OrchError> next_sequence(StoreTxn& tx, std::string_view item) {
  auto value = QIV_TRY(get(tx, kSequenceKind, item));
  std::uint64_t number = 1;
  if (value) {
    // A malformed record is refused, because starting again at 1 would hand out numbers already
    // used.
    if (!value->is_object() || !value->contains("last") || !value->at("last").is_number_unsigned()) {
      return std::unexpected(orch_refusal("the work receipt sequence is invalid"));
    }
    auto last = value->at("last").get<std::uint64_t>();
    if (last == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(orch_refusal("the work receipt sequence limit was reached"));
    }
    number = last + 1;
  }
  QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kSequenceKind, item, Json::object({{"last", number}}))));
  return number;
}

// Drops the four dashes of the UUID, giving "t-" followed by 32 hex digits.
std::string new_admitted_task_id() {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  return "t-" + hex;
}

// The body; `busy` is set (and an error returned, so that everything written
// rolls back) when the work is already in hand.
std::expected<AdmissionOutcome, OrchError> admission_body(StoreTxn& tx, const PreparedSubmission& p, bool& busy,
                                                          const std::function<std::uint64_t()>& clock) {
  auto is_busy = [&]() -> std::expected<AdmissionOutcome, OrchError> {
    busy = true;
    return std::unexpected(orch_refusal(std::string(kWorkBusyError)));
  };
  // Comes before the other checks so that repeating an admitted request gets its stored answer
  // even if the agent has changed or the work is busy since. The caller looked for the key too,
  // but it may have been stored in between.
  if (auto stored = QIV_TRY(get(tx, kSubmissionKind, p.key))) {
    auto submission = QIV_TRY(orch_read(Submission::from_value(*stored)));
    QIV_TRY(submission_replay_check(submission, p.kind(), p.project, p.digest));
    return AdmissionOutcome{std::move(submission), std::nullopt, std::nullopt, false, std::nullopt};
  }
  // The agent was read before the transaction began, and the model and budget were prepared from
  // that copy. A changed spec or a terminated agent would make them out of date.
  if (p.agent) {
    const auto& name = p.agent->name;
    auto value = QIV_TRY(get(tx, kAgentKind, p.project + "/" + name));
    if (!value) return std::unexpected(unknown_agent_error(name));
    auto agent = QIV_TRY(orch_read(AgentRecord::read_json(*value)));
    if (agent.state == AgentState::terminated ||
        !json_equal(rec::write_value(agent.spec), rec::write_value(p.agent->spec))) {
      return std::unexpected(orch_refusal("the agent changed; review it before submitting again"));
    }
  }
  for (const auto& id : p.spec.after) {
    if (!QIV_TRY(get(tx, kTaskKind, id))) return std::unexpected(unknown_task_error(id));
  }

  auto [item, board] = QIV_TRY(choose_item(tx, p));
  // An item driven by an automation run counts as busy while that run is pending, running or
  // waiting for approval; in its other phases the item can take new work.
  if (item.run) {
    auto value = QIV_TRY(get(tx, kRunKind, *item.run));
    if (!value) return std::unexpected(orch_refusal("the automation execution is missing"));
    auto run = QIV_TRY(orch_read(rec::read<Run>(*value)));
    if (run.phase == RunPhase::pending || run.phase == RunPhase::running ||
        run.phase == RunPhase::waiting_approval) {
      return is_busy();
    }
  }
  // Read once, so the task, the schedule's receipt and the work receipt carry the same time.
  const std::uint64_t now = clock();
  auto session = QIV_TRY(settle_conversation(tx, p, item));
  // The key joins the conversation with its current turn number, so a slot already stored for this
  // turn blocks both General and agent work.
  auto slot = general_slot_key(session.id, session.turn_count);
  if (QIV_TRY(get(tx, kGeneralSlotKind, slot))) return is_busy();

  std::optional<TaskRecord> task;
  // General work has no task record: the inserted slot, which holds the submission key, is what
  // marks the turn as taken. An open task of whichever agent blocks it.
  if (!p.agent) {
    if (QIV_TRY(any_open_task(tx, item, std::nullopt))) return is_busy();
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, kGeneralSlotKind, slot, GeneralSlot{p.key, {}}.write_json())));
    item.state = WorkState::doing;
    item.done_ms.reset();
    item.blocked.reset();
  } else {
    const auto& name = p.agent->name;
    if (QIV_TRY(any_open_task(tx, item, name))) return is_busy();
    std::vector<ArtifactRef> inputs;
    for (const auto& artifact : p.artifacts) {
      inputs.push_back(ArtifactRef{artifact.id, artifact.name, artifact_kind_text(artifact.kind)});
    }
    task = TaskRecord::make(new_admitted_task_id(), p.project, name, p.spec, std::nullopt,
                            budget_overlay(p.agent->spec.budget, p.spec.budget), std::move(inputs), now);
    task->item = item.id;
    task->images = p.images;
    task->conversation = session.id;
    task->execution_scope = session.execution_scope;
    task->submission = p.key;
    // settle_conversation has already made sure that a work request reports nowhere but its own
    // conversation, which the task carries in `conversation`.
    if (p.kind() == SubmissionOriginKind::work) task->report_to.reset();
    // Must run before the task is inserted, since it sets fields on the task, and after the task
    // has its id, which the schedule records.
    if (p.schedule) QIV_TRY(schedule_run(tx, p, *task, now));
    item.tasks.push_back(task->id);
    item.owner = name;
    item.state = WorkState::doing;
    item.done_ms.reset();
    item.blocked.reset();
    work_item_log_append(item, name, "started " + task->id + ": " + clip_trimmed(p.spec.objective, kLogObjectiveChars));
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, kTaskKind, task->id, task->write_json())));
  }

  auto sequence = QIV_TRY(next_sequence(tx, item.id));
  // Either `task` or `turn` is set, not both: agent work is found by its task, General work by the
  // conversation's turn number.
  WorkReceipt receipt{.id = p.key,
                      .project = p.project,
                      .origin = p.origin,
                      .request = p.request_key,
                      .digest = p.digest,
                      .conversation = session.id,
                      .work = item.id,
                      .task = task ? std::optional(task->id) : std::nullopt,
                      .turn = task ? std::nullopt : std::optional(session.turn_count),
                      .model = p.model,
                      .created_ms = now,
                      .sequence = sequence,
                      .parent = std::nullopt};
  Submission submission{std::move(receipt), p.target, p.spec, p.artifacts, p.rules,
                        p.agent ? std::optional(p.agent->spec) : std::nullopt, p.images};
  // An upsert, because the item may be new or already stored; this one write carries the changes
  // made to it since choose_item. The submission is inserted, its key having been found absent at
  // the start.
  QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kWorkItemKind, item.id, QIV_TRY(written(item.write_json())))));
  QIV_TRY(orch_store(
      store::store_tx_record_insert(tx, kSubmissionKind, p.key, QIV_TRY(written(submission.write_json())))));
  return AdmissionOutcome{std::move(submission), std::move(item), std::move(board), true, std::move(task)};
}

}  // namespace

std::expected<void, OrchError> submission_replay_check(const Submission& stored, SubmissionOriginKind kind,
                                                       std::string_view project, std::string_view digest) {
  // The same key with other content is refused instead of being answered with the wrong receipt.
  // Schedule runs, scheduled or manual, skip the comparison and get the stored receipt.
  if (kind == SubmissionOriginKind::work && (stored.receipt.project != project || stored.receipt.digest != digest)) {
    return std::unexpected(orch_refusal("the submission key already names another request"));
  }
  return {};
}

std::expected<std::optional<AdmissionOutcome>, OrchError> admission_run(store::Store& store,
                                                                        const PreparedSubmission& prepared,
                                                                        const std::function<std::uint64_t()>& now_ms) {
  bool busy = false;
  auto outcome = work_submission_tx(store, prepared.project, std::cref(prepared),
                                    [&](StoreTxn& tx, std::reference_wrapper<const PreparedSubmission>&& p) {
                                      return admission_body(tx, p.get(), busy, now_ms);
                                    });
  // Busy is tested first because the body also returned an error to force the rollback; testing
  // the outcome first would report busy work as an ordinary refusal.
  if (busy) return std::nullopt;
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return std::move(*outcome);
}

}  // namespace qiv::orchestrate

// The orchestrator's tasks as one face: copies of task records taken under
// the state lock, and changes of one record at a time that reach the store
// once the lock is released.
//
//   auto task = orch.tasks().get(id);                 // a copy, or none
//   orch.tasks().change(id, [](TaskRecord& t) { t.reported = true; });
//
// A face is a small value over its orchestrator; take one where it is used
// and keep the orchestrator, not the face.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/state_watch.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/records/approval.hpp"
#include "qiv/orchestrate/records/mail.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/execution_lease.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/orchestrate/state/run_slot.hpp"
#include "qiv/orchestrate/state/stop_reason.hpp"
#include "qiv/orchestrate/state/versioned.hpp"

namespace qiv::runtime::harness {
class SteeringInbox;
}  // namespace qiv::runtime::harness

namespace qiv::orchestrate {

// What a wait of a task holds on to: its run slot and its agent.
struct WaitHold {
  std::shared_ptr<RunSlot> slot;
  std::string owner;
};

// How a run ended, as its finishing records it.
struct TaskEnd {
  TaskState state = TaskState::failed;
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// A task as its end left it, and the report it sent to the agent that
// handed it off (recipient, mail) when it sent one.
struct EndedTask {
  TaskRecord task;
  std::optional<std::pair<std::string, Mail>> handoff;
};

class OrchTasks {
 public:
  explicit OrchTasks(Orchestrator& orch) : orch_(orch) {}

  // A copy of the task; none for an unknown id.
  std::optional<TaskRecord> get(std::string_view id) const;
  bool contains(std::string_view id) const;
  // Copies of every task, oldest created_ms first, then by id.
  std::vector<TaskRecord> list() const;
  // Copies of the unfinished tasks whose question waits for an answer,
  // earliest asked first.
  std::vector<TaskRecord> open_questions() const;

  // Writes the copy whole under "orch_task" (id the task's id), scope the
  // project, unless a newer version of the record was written already.
  // Failures are logged.
  void persist(const TaskCopy& copy);
  // Applies `change` to the task's record under the state lock and persists
  // the result; nothing when there is no such task. `change` sees only the
  // record and must not take the state lock.
  std::optional<TaskRecord> change(std::string_view id, const std::function<void(TaskRecord&)>& change);
  // The same for a change that may find nothing to do: persisted only when
  // `change` answers true. None for an unknown id or when nothing changed.
  std::optional<TaskRecord> change_if(std::string_view id, const std::function<bool(TaskRecord&)>& change);
  // Applies a change the store already holds: no new version, nothing
  // written. Nothing for an unknown id. It must not reopen a finished task:
  // the schedules' count of open tasks hears only of changes made through
  // `change` and `retake`.
  void stored(std::string_view id, const std::function<void(TaskRecord&)>& change);
  // Takes in the stored record of a task that a store change ended, and
  // publishes it finished. Nothing for an unknown id.
  void stored_end(TaskRecord record);
  // Takes a stored record in as the task taken up again to run: the record
  // replaced, no stop request, a fresh cancel scope and run slot, no run
  // model, not finished; persisted again so that a copy of an earlier change
  // still on its way to the store cannot overwrite it. Nothing for an
  // unknown id.
  void retake(TaskRecord record);
  // Drops the task from memory (its stored record stays).
  void remove(std::string_view id);

  // ---- Entering and ending tasks (state/entering.cpp) ----

  // Takes a stored task in, memory only, replacing an entry of its id.
  void put(TaskRecord record);
  // The same, only when no task of its id is held: a task already held
  // keeps its entry, its completion signal and its run token. Answers
  // whether it was entered.
  bool put_if_absent(TaskRecord record);
  // Takes in a task its creation just stored, with the work item it
  // claimed, and adds it to its parent's children (persisted), in one hold:
  // no reader sees the child without its parent's list.
  void enter_created(const TaskRecord& task, const std::optional<WorkItem>& claimed);
  // Records the run's end on the task (a cancel or a budget stop asked for
  // it wins over `end`): the end fields set, no wait, pid or question left,
  // persisted; and, in the same hold, the report of a handed-off task put
  // into the inbox of the agent that handed it off (state/handoff_mail.hpp).
  // None for an unknown id.
  std::optional<EndedTask> end(std::string_view id, TaskEnd end, std::uint64_t now_ms);

  // ---- Delegation ----

  // The checks of a delegation and its count on the delegating task, in
  // one hold, so that two delegations from one task cannot both pass a
  // budget with one delegation left. Refusals in this order: an unknown
  // delegating agent, "<from> may not delegate to <to>", an unknown target,
  // "<to> is already working on <task>, which waits for this task;
  // delegating to it would never finish", an unknown delegating task, "the
  // task may delegate <n> times; it has".
  [[nodiscard]] std::expected<void, OrchError> count_delegation(std::string_view from_agent,
                                                                std::string_view from_task,
                                                                std::string_view to_agent);
  // Held across the store transaction of a delegation from the task, so
  // that one parent's delegations see one another's children; a fresh one
  // for an unknown id.
  std::shared_ptr<CancellableMutex> delegation_lock(std::string_view id) const;
  // Keeps the running turn's steering door with the task; nothing for an
  // unknown id.
  void set_steering(std::string_view id, std::shared_ptr<runtime::harness::SteeringInbox> steering);
  // The running turn's steering door; none for an unknown id or while no
  // turn of the task runs.
  std::shared_ptr<runtime::harness::SteeringInbox> steering(std::string_view id) const;

  // ---- Changes of one task (each answers the changed copy, none for an unknown id) ----

  std::optional<TaskRecord> set_running(std::string_view id);  // running; waiting_on none
  std::optional<TaskRecord> set_waiting(std::string_view id, std::span<const std::string> targets);
  std::optional<TaskRecord> set_note(std::string_view id, std::span<const std::string> targets);
  std::optional<TaskRecord> set_suspended(std::string_view id);  // suspended; question none
  std::optional<TaskRecord> set_retry_at(std::string_view id, std::uint64_t at_ms);
  std::optional<TaskRecord> clear_retry_at(std::string_view id);
  std::optional<TaskRecord> clear_decision_carry(std::string_view id);
  std::optional<TaskRecord> set_continues(std::string_view id, std::string text);
  std::optional<TaskRecord> add_run_ms(std::string_view id, std::uint64_t ms);
  // Adds the time since `start` to run_ms and the cost, when given, to the
  // usage's cost_micro_usd.
  std::optional<TaskRecord> book_turn(std::string_view id, std::chrono::steady_clock::time_point start,
                                      std::optional<std::uint64_t> cost_micro_usd);
  // Sets the task running for a new attempt: attempts + 1, started_ms on the
  // first run only, this process's id and start time, the model and brief
  // size, and the rules when given.
  std::optional<TaskRecord> begin_run(std::string_view id, RunFacts facts);
  // Remembers the person's decision under the call's decision key (one per
  // key, the latest last); nothing for a request asked each time.
  void record_decision(std::string_view id, const ApprovalRequest& request, ApprovalDecision decision);
  // Marks a finished (done or failed) task reported once its report reached
  // `recipient`, its report_to.
  void mark_reported(std::string_view recipient, const TaskRecord& task);
  // Moves the owner's first open task on one of `work_ids` to `new_work`.
  std::optional<TaskRecord> owner_set_work(std::string_view owner, std::span<const std::string> work_ids,
                                           std::string new_work);
  // Sets the state and `waiting_on` when either differs, persists the task
  // and emits task_queued; nothing at all when both are already so.
  void requeue(std::string_view id, TaskState state, std::string reason);
  // The same for a wait behind the agent's other work or the model
  // account's capacity: the task then waits_turn.
  void requeue_for_turn(std::string_view id, TaskState state, std::string reason);

  // ---- Runs: stop requests, cancel scopes, reload marks ----

  // Merges the reason into the stop request of an unfinished task and
  // cancels its cancel scope; a finished or unknown task is left alone.
  void run_stop(std::string_view id, const StopReason& reason);
  // Stops the task, then every task below it through `children`, depth
  // first, the last child first.
  void tree_stop(std::string_view id, const StopReason& reason);
  std::optional<StopReason> stop_reason(std::string_view id) const;
  // The stored reason; else Interrupted when the runtime is stopping, else
  // Cancelled.
  StopReason stop_reason_or_interrupted(std::string_view id) const;
  // After a Restart or Suspend stop: clears it, gives the task a fresh
  // cancel scope and answers true. False, changing nothing, in every other
  // case.
  bool run_rearm(std::string_view id);
  // The task's current cancel scope; a scope of no task for an unknown id.
  std::shared_ptr<runtime::CancelScope> run_token(std::string_view id) const;
  // The same, none for an unknown id.
  std::shared_ptr<runtime::CancelScope> current_run_token(std::string_view id) const;
  bool take_reload_mark(std::string_view id);
  // The task's run slot; a fresh one for an unknown id.
  std::shared_ptr<RunSlot> run_slot(std::string_view id) const;
  // Whether the task exists and its parent is `parent`.
  bool has_parent(std::string_view task, std::string_view parent) const;

  // ---- Waits ----

  // The watch the task's end is published on; none for an unknown id.
  std::shared_ptr<StateWatch<bool>> finished_watch(std::string_view id) const;
  // The count of the task's changes a waiter wakes on; none for an unknown
  // id.
  std::shared_ptr<StateWatch<std::uint64_t>> change_watch(std::string_view id) const;
  // Adds `ids` to what the task waits for; none for an unknown id.
  std::optional<WaitHold> add_wait_targets(std::string_view id, std::span<const std::string> ids);
  // Takes back one entry of each of `ids` (a wait that never began).
  void drop_wait_targets_once(std::string_view id, std::span<const std::string> ids);
  // Removes every entry of `ids` (a wait that ended); none for an unknown id.
  std::optional<WaitHold> end_wait_targets(std::string_view id, std::span<const std::string> ids);
  // What the task waits for now, in order; none waited for an unknown id.
  std::vector<std::string> wait_targets(std::string_view id) const;
  // Forgets everything the task waits for and answers its run slot; none
  // for an unknown id.
  std::shared_ptr<RunSlot> clear_wait_targets(std::string_view id);
  // Publishes the task finished on its end watch; nothing for an unknown id.
  void publish_finished(std::string_view id);

  // ---- Outcome watches ----

  // The (task, report target) pairs whose outcome a waiter hands on itself
  // (execution/outcome_watch.hpp), in order; never held together with the
  // state lock. A pair may be listed more than once.
  void watch_outcome(std::string_view task, std::string_view target);
  bool outcome_watched(std::string_view task, std::string_view target) const;
  // Unlists the first equal pair.
  void unwatch_outcome(std::string_view task, std::string_view target);

  // ---- Execution claims ----

  // Whether the task must claim its execution before it runs: a task of a
  // work submission, not of an automation run, that holds no claim yet.
  // None for an unknown id.
  std::optional<bool> needs_claim(std::string_view id) const;
  // Keeps the claim on the task, with the execution fields of the stored
  // record that took it; false (the claim dropped) for an unknown id.
  bool hold_lease(std::string_view id, const TaskRecord& stored, ExecutionLease lease);
  // The claim of a finished task, taken out with its execution fields
  // cleared; none while the task runs or when it holds none.
  std::optional<ExecutionLease> take_finished_lease(std::string_view id);

  // ---- Conversations ----

  // The task at the root of the task's origin chain: "no task `<id>`" for a
  // task not in the map, "cyclic conversation origin" for a chain that does
  // not end.
  [[nodiscard]] std::expected<std::string, OrchError> conversation_root(std::string_view task) const;
  // How many hand-offs (tasks with a hand-off key and an agent origin) the
  // conversation under `root` holds, finished ones too.
  std::size_t handoff_count_under_root(std::string_view root) const;
  // Whether the task's turn can still act for `agent`: the agent's own
  // task, unfinished, with no stop asked and its cancellation not fired.
  bool turn_active(std::string_view task, std::string_view agent) const;

 private:
  void requeue_as(std::string_view id, TaskState state, std::string reason, bool turn);

  Orchestrator& orch_;
};


}  // namespace qiv::orchestrate

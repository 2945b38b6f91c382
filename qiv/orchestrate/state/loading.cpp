/*
 * Rebuilds an orchestrator's state from the store and decides what becomes of the tasks the last
 * process left unfinished. load_records first runs phase_a, which takes in agents, tasks and
 * message edges, then schedules, then boards and work items. The order matters: load_task looks up
 * a task's owner among the agents, and load_schedules looks up a schedule's last task in the
 * state. Loaded carries ids and leases out of load_task, so that persisting, events and hooks wait
 * until the state is complete. Leases of finished tasks are let go at the very end.
 */
#include "qiv/orchestrate/state/loading.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/messages.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/schedules.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/runtime/session/interrupted.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// An answered question no longer holds a task back: on a restart such a task is queued, not set
// waiting.
bool has_open_question(const TaskRecord& task) { return task.question && !task.question->answer; }

// A process other than this one that still runs the recorded claim.
bool runs_elsewhere(const TaskRecord& task, std::uint32_t self_pid) {
  // A task without a pid, or with this process's own pid, answers false and so may be queued
  // again. The start time tells the recorded process from a later one that was given the same pid.
  return task.pid && *task.pid != self_pid && process_owner_alive(*task.pid, task.pid_start);
}

// A stored list of the project, each record read as T; those that do not
// read are left out.
template <typename T, typename Read>
std::expected<std::vector<T>, OrchError> readable(store::Store& store, std::string_view kind,
                                                  std::string_view project, Read read) {
  // A listing that fails ends the loading with the store's error; only single records are passed
  // over.
  const auto values = QIV_TRY(orch_store(store::store_record_list(store, kind, project)));
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& value : values)
    if (auto record = read(value)) out.push_back(std::move(*record));
  return out;
}

// Within a transaction: every record of the kind in the project, each read
// as T; one that does not read fails with its reading error.
template <typename T, typename Read>
std::expected<std::vector<T>, OrchError> all_readable(store::StoreTxn& tx, std::string_view kind, Read read) {
  // No project is passed: the transaction carries its own scope.
  const auto values = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kind)));
  std::vector<T> out;
  out.reserve(values.size());
  // The first record that does not read returns from the whole function, and its error then fails
  // the caller's transaction.
  for (const auto& value : values) out.push_back(QIV_TRY(orch_read(read(value))));
  return out;
}

// Step 1: an agent keeps in `running` only the tasks another live process
// still runs for it.
std::expected<void, OrchError> load_agents(Orchestrator& orch, OrchestratorState& state) {
  auto agents =
      QIV_TRY(readable<AgentRecord>(orch.store(), kAgentRecordKind, orch.project_id(), AgentRecord::read_json));
  for (auto& agent : agents) {
    // current_task joins the running list before both are cleared, so one loop judges them all.
    // The same id can stand here twice, as when running holds t-run and current_task is t-run too.
    std::vector<std::string> taken = std::move(agent.running);
    if (agent.current_task) taken.push_back(std::move(*agent.current_task));
    agent.running.clear();
    agent.current_task.reset();
    for (const auto& id : taken) {
      // The tasks are not loaded yet, so each is read from the store. An id without a record is
      // dropped from the agent, but a record that does not read fails the loading.
      const auto value = QIV_TRY(orch_store(store::store_record_get(orch.store(), kTaskRecordKind, id)));
      if (!value) continue;
      const auto task = QIV_TRY(orch_read(TaskRecord::read_json(*value)));
      // A live process alone is not enough: the task must also name an execution owner, or the
      // agent loses it.
      if (task.execution_owner && task.pid && process_owner_alive(*task.pid, task.pid_start))
        add_running_task(agent, id);
    }
    // With no task left the agent cannot be busy. An agent in another state keeps the one it was
    // stored with.
    if (agent.running.empty() && (agent.state == AgentState::running || agent.state == AgentState::waiting))
      agent.state = AgentState::idle;
    // The name is copied first because the record is moved in the same call that uses the name as
    // key, and the order of arguments is unspecified.
    auto name = agent.name;
    state.agents.insert_or_assign(std::move(name), AgentEntry(std::move(agent)));
  }
  return {};
}

// What load_task decides, kept for the steps load_records takes later. One call of load_task puts
// its id in at most one of the three lists: unfinished tasks go to restart or interrupted, tasks
// that had already ended go to report.
struct Loaded {
  // Tasks queued again, set waiting for an answer or kept suspended; load_records answers this
  // list.
  std::vector<std::string> restart;
  std::vector<std::string> interrupted;  // failed at loading, persisted and announced after
  // Tasks that ended before this opening and whose outcome still has to be posted.
  std::vector<std::string> report;
  // Leases claimed for tasks that turned out to be finished, held until their outcomes are posted.
  std::vector<ExecutionLease> release;
};

// Marks a task cut off by the stop so that it can continue.
void mark_restart(TaskRecord& task) {
  for (auto& call : task.tool_calls) {
    // A call with ok set keeps its own summary; the others are closed with the stopped summary.
    if (call.ok) continue;
    call.ok = false;
    call.summary = std::string(kStoppedCallSummary);
  }
  // Only decisions of the latest attempt are carried over. With attempts at 2, a decision from
  // attempt 1 is left as it was.
  for (auto& decision : task.decisions)
    if (decision.attempt == task.attempts) decision.carry = true;
}

// Step 2: one stored task.
std::expected<void, OrchError> load_task(Orchestrator& orch, OrchestratorState& state, TaskRecord task,
                                         std::uint32_t self_pid, Loaded& loaded) {
  // True when a submitted task has a result record in the store although it is not marked done.
  // Such a task is claimed even if its state is a finished one, and it is not failed over a
  // cut-off call.
  bool saved = false;
  if (task.submission && task.state != TaskState::done) {
    saved = QIV_TRY(orch_store(store::store_record_get(orch.store(), kWorkResultKind, task.id))).has_value();
  }
  std::optional<ExecutionLease> lease;
  // The claim comes before any decision, because the record it hands back replaces the listed one
  // and the state tests below must see that version. A task that belongs to a run is not claimed
  // here.
  if (!task.run && task.submission && (is_unfinished(task.state) || saved) && orch.runs_background()) {
    auto [claimed, claim_lease] = QIV_TRY(claim_submission_task(orch, task.id));
    task = std::move(claimed);
    lease = std::move(claim_lease);
  }

  // Becomes the entry's reload_mark, which tells the next run that it continues a turn that was
  // cut off.
  bool restarted_flag = false;
  if (!is_unfinished(task.state)) {
    // A cancelled task is not reported, even when it names a report_to.
    if (task.report_to && !task.reported && (task.state == TaskState::done || task.state == TaskState::failed))
      loaded.report.push_back(task.id);
  } else {
    // The task will end again later, and that outcome must not count as already reported.
    task.reported = false;
    bool restart = false;
    // A task with a run is not restarted here. A submitted one restarts only with a lease, that
    // is, when the claim succeeded; a plain one restarts unless another live process runs it.
    if (task.run) {
      restart = false;
    } else if (task.submission) {
      restart = lease.has_value();
    } else if (!runs_elsewhere(task, self_pid)) {
      // The old pid is dropped so that a later opening does not judge the task by a process that
      // no longer runs it.
      task.pid.reset();
      task.pid_start.reset();
      restart = true;
    }
    if (restart) {
      mark_restart(task);
      const bool open_question = has_open_question(task);
      std::optional<std::string> cut_off;
      // The check needs a loaded owner with a scope and a start time to compare with. It is passed
      // over for a saved result and for an open question; the task then simply restarts.
      if (auto owner = state.agents.find(task.owner); owner != state.agents.end() &&
                                                       !owner->second.record.scope.empty() && !saved &&
                                                       !open_question && task.started_ms) {
        cut_off = interrupted_call_action(orch.store(), owner->second.record.scope, *task.started_ms);
      }
      if (cut_off) {
        // Running the task again could repeat a change, so it fails and names the action. It also
        // stops waiting: a failed task must not show an open question.
        task.state = TaskState::failed;
        task.error = interrupted_task_error(*cut_off);
        task.waiting_on.reset();
        task.question.reset();
        task.finished_ms = orch.now_ms();
        loaded.interrupted.push_back(task.id);
      } else {
        // Read before the state is overwritten below. A running task with attempts 1 gives true;
        // one with attempts 0, or still pending, has no turn to continue.
        restarted_flag = task.attempts != 0 && task.state != TaskState::pending;
        if (open_question) {
          task.state = TaskState::waiting;
          task.waiting_on = std::string(kYourAnswer);
        } else if (task.state != TaskState::suspended) {
          task.state = TaskState::queued;
          task.waiting_on = std::string(kRestartedReason);
        }
        loaded.restart.push_back(task.id);
      }
    }
  }

  auto id = task.id;
  // Judged again, since the task may have been failed above, and read before the record is moved
  // into the entry.
  const bool finished = !is_unfinished(task.state);
  TaskEntry entry(std::move(task));
  entry.reload_mark = restarted_flag;
  if (lease) {
    if (finished)
      loaded.release.push_back(std::move(*lease));
    else
      entry.lease = std::move(lease);
  }
  // A later record with the same id replaces the earlier one.
  state.tasks.insert_or_assign(std::move(id), std::move(entry));
  return {};
}

// Step 4: a schedule with nothing left to do is deleted, not loaded.
std::expected<void, OrchError> load_schedules(Orchestrator& orch) {
  auto schedules = QIV_TRY(
      readable<ScheduleRecord>(orch.store(), kScheduleKind, orch.project_id(), ScheduleRecord::from_value));
  std::vector<ScheduleRecord> kept;
  for (auto& schedule : schedules) {
    bool last_task_open = false;
    if (schedule.last_task) {
      // A last task that is not in the state counts as closed.
      const auto last = orch.tasks().get(*schedule.last_task);
      last_task_open = last && is_unfinished(last->state);
    }
    // Any one of the four keeps the schedule. With only a last_task that is done, nothing can make
    // it act again, so it is deleted.
    if (schedule.target || schedule.paused || schedule.next_ms || last_task_open) {
      kept.push_back(std::move(schedule));
    } else {
      // A failed delete leaves the row for the next opening; it is left out
      // either way.
      (void)store::store_record_delete(orch.store(), kScheduleKind, schedule.id);
    }
  }
  orch.schedules().reload(std::move(kept));
  return {};
}

// The ids and leases travel in loaded; the answer itself only tells success or the error. An error
// while agents, tasks or edges are read comes before any of them reaches the state.
std::expected<std::vector<std::string>, OrchError> phase_a(Orchestrator& orch, Loaded& loaded) {
  auto& store = orch.store();
  const std::string& project = orch.project_id();
  const std::uint32_t self_pid = current_process_id();
  {
    // Read and claimed with the state lock released, then taken in whole.
    OrchestratorState read;
    QIV_TRY(load_agents(orch, read));

    auto tasks = QIV_TRY(readable<TaskRecord>(store, kTaskRecordKind, project, TaskRecord::read_json));
    // load_task gets the local state because the owners it looks up are there and not yet in the
    // orchestrator.
    for (auto& task : tasks) QIV_TRY(load_task(orch, read, std::move(task), self_pid, loaded));

    auto edges = QIV_TRY(readable<MessageEdge>(store, kMessageEdgeKind, project,
                                               [](const Json& value) { return rec::read<MessageEdge>(value); }));

    // Held to the end of the block, so agents, tasks and edges appear together. The tasks must be
    // in before load_schedules looks for them.
    auto s = StateAccess::state(orch);
    for (auto& [name, agent] : read.agents) s->agents.insert_or_assign(name, std::move(agent));
    for (auto& [id, task] : read.tasks) s->tasks.insert_or_assign(id, std::move(task));
    for (auto& edge : edges) s->messages.push_back(std::move(edge));
  }

  // The schedules, boards and items are read with the state lock released
  // and taken in whole.
  QIV_TRY(load_schedules(orch));

  // The boards and items loaded are those the repair's transaction answers, so the state already
  // has the corrected board ids.
  auto repaired = QIV_TRY(repair_orphaned_work_items(orch));
  std::vector<Board> boards;
  for (auto& [id, board] : repaired.boards) boards.push_back(std::move(board));
  std::vector<WorkItem> works;
  for (auto& [id, work] : repaired.works) works.push_back(std::move(work));
  orch.work().reload(std::move(boards), std::move(works));
  return {};
}

// Copies the task under the lock so that persisting and hooks can work without it. Answers nothing
// when the task is no longer in the state.
std::optional<TaskCopy> copy_to_persist(Orchestrator& orch, std::string_view id) {
  auto s = StateAccess::state(orch);
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return std::nullopt;
  return it->second.changed();
}

}  // namespace

std::string interrupted_task_error(std::string_view action) {
  return "interrupted: the process stopped while it ran during " + std::string(action) +
         ", which may or may not have happened. Check, then run the task again";
}

// Goes through the calls in the order given, so the caller must pass them oldest first for the
// answer to be the oldest.
std::optional<Invocation> find_interrupted_call(std::span<const Invocation> calls, std::uint64_t start_ms) {
  for (const auto& call : calls) {
    const auto created = call.created_at.unix_millis();
    // A time before the epoch is dropped ahead of the cast, which would turn it into a huge number
    // that passes the comparison. A call made exactly at start_ms counts.
    if (created < 0 || static_cast<std::uint64_t>(created) < start_ms) continue;
    if (call.risk != RiskTier::mutate) continue;
    // A running call with no pid has no owner to wait for and counts as cut off.
    const bool owner_gone = call.status == InvocationStatus::running &&
                            (!call.pid || !process_owner_alive(*call.pid, call.pid_start));
    // Such a call is no longer running; only its error text still shows that a stop ended it.
    const bool marked = call.error && *call.error == runtime::session::kInterruptedCallError;
    if (owner_gone || marked) return call;
  }
  return std::nullopt;
}

std::optional<std::string> interrupted_call_action(store::Store& store, std::string_view scope,
                                                   std::uint64_t start_ms) {
  // Calls that cannot be listed show no cut-off call: the task runs again
  // rather than the whole project staying closed.
  const auto calls = store::store_invocation_list(store, scope);
  if (!calls) {
    log::warn(kOrchestratorLog,
              "could not list the calls to check for one a stop cut off: " + calls.error().full_text(),
              {{"scope", std::string(scope)}});
    return std::nullopt;
  }
  auto found = find_interrupted_call(*calls, start_ms);
  if (!found) return std::nullopt;
  return std::move(found->action);
}

std::expected<std::pair<TaskRecord, std::optional<ExecutionLease>>, OrchError> claim_submission_task(
    Orchestrator& orch, std::string_view task) {
  auto claimed = QIV_TRY(store_claim_task_tx(orch, task));
  std::optional<ExecutionLease> lease;
  // Built before the task is moved out, since it needs the id. The owner id is what a later
  // release compares with, so that only this orchestrator's claim is given back.
  if (claimed.claimed) lease.emplace(orch.project_id(), claimed.task.id, orch.owner_id(), orch.store_handle());
  return std::pair{std::move(claimed.task), std::move(lease)};
}

std::expected<ProjectWork, OrchError> repair_orphaned_work_items(Orchestrator& orch) {
  const std::string project = orch.project_id();
  // Reading and rewriting share one transaction: an error in any step fails it as a whole instead
  // of leaving some items moved.
  return store::store_guarded_txn(
      orch.store(), project, [&](store::StoreTxn& tx) -> std::expected<ProjectWork, OrchError> {
        auto boards = QIV_TRY(all_readable<Board>(tx, kBoardKind, Board::from_value));
        auto works = QIV_TRY(all_readable<WorkItem>(tx, kWorkItemKind, WorkItem::from_value));
        // Agents are read only so that a damaged one fails here. A damaged
        // task is not: the loading skipped it, and the program tells the
        // person of it, so one task costs only itself.
        QIV_TRY(all_readable<AgentRecord>(tx, kAgentRecordKind, AgentRecord::read_json));

        ProjectWork out;
        for (auto& board : boards) {
          auto id = board.id;
          out.boards.insert_or_assign(std::move(id), std::move(board));
        }
        // Without an orphan nothing is written.
        const bool orphans = std::ranges::any_of(works, [&](const WorkItem& w) { return !out.boards.contains(w.board); });
        if (orphans) {
          const std::string key = board_goal_key(kOrphanBoardGoal);
          // A board that already has this goal key is reused, so a later repair does not make a
          // second one.
          auto home = std::ranges::find_if(out.boards, [&](const auto& b) { return board_goal_key(b.second.goal) == key; });
          std::string home_id;
          if (home != out.boards.end()) {
            home_id = home->first;
          } else {
            Board board = QIV_TRY(unused_record<Board>(
                tx, kBoardKind, "board", [&] { return Board::make(project, "user", kOrphanBoardGoal, std::nullopt); }));
            QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kBoardKind, board.id, board_record_json(board))));
            home_id = board.id;
            // The new board joins the answer too, or the caller would load items whose board it
            // does not have.
            out.boards.emplace(board.id, std::move(board));
          }
          for (auto& work : works) {
            if (out.boards.contains(work.board)) continue;
            work.board = home_id;
            auto value = work.write_json();
            if (!value) return std::unexpected(orch_json_error(std::move(value.error().message)));
            QIV_TRY(orch_store(store::store_tx_record_upsert(tx, kWorkItemKind, work.id, *value)));
          }
        }
        // Filled only after the repair, so the answer holds the new board ids.
        for (auto& work : works) {
          auto id = work.id;
          out.works.insert_or_assign(std::move(id), std::move(work));
        }
        return out;
      });
}

std::expected<std::vector<std::string>, OrchError> load_records(Orchestrator& orch) {
  Loaded loaded;
  QIV_TRY(phase_a(orch, loaded));
  const OpeningHooks* hooks = orch.hooks();

  // Saves what load_task changed in memory.
  for (const auto& id : loaded.restart)
    if (auto copy = copy_to_persist(orch, id)) orch.tasks().persist(*copy);

  for (const auto& id : loaded.interrupted) {
    auto copy = copy_to_persist(orch, id);
    if (!copy) continue;
    // Saved before the event and the hooks, so whoever reads the store on hearing of the failure
    // finds the failed task.
    orch.tasks().persist(*copy);
    const TaskRecord& task = copy->record;
    orch.events().emit(ev::TaskFinished{task.id, task.state, std::nullopt, task.error, task.usage, task.run_ms});
    if (hooks && hooks->settle_work) QIV_TRY(hooks->settle_work(orch, task));
    if (hooks && hooks->post_task_outcome) hooks->post_task_outcome(orch, task.id);
  }

  for (const auto& id : loaded.report) {
    if (hooks && hooks->post_task_outcome) hooks->post_task_outcome(orch, id);
  }

  const auto submissions =
      QIV_TRY(orch_store(store::store_record_list(orch.store(), kSubmissionKind, orch.project_id())));
  for (const auto& value : submissions) {
    // A submission that does not read fails the opening, unlike a task or schedule in a listing.
    const auto submission = QIV_TRY(orch_read(Submission::from_value(value)));
    if (submission.receipt.turn && hooks && hooks->resync_work_submission)
      QIV_TRY(hooks->resync_work_submission(orch, submission.receipt.id));
  }

  // Dropping the leases gives the claims back, after the outcomes have been posted and the
  // submissions handled.
  loaded.release.clear();
  return std::move(loaded.restart);
}

void maintain_capacity(Orchestrator& orch, std::stop_token stop) {
  if (const auto& capacity = orch.capacity()) capacity->maintain(std::move(stop));
}

}  // namespace qiv::orchestrate

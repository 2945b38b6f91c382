/*
 * Waits for tasks to end and suspends a running task meanwhile, so that others can use its
 * permits. wait_for_tasks brackets its reads with begin_task_wait and end_task_wait, and
 * wait_task_end finds each end by polling the store or sleeping on a watch. Overlapping waits of
 * one parent share its run slot: the slot's lock orders them, and its count of open waits decides
 * which end takes the permits back.
 */
#include "qiv/orchestrate/execution/task_wait.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"
#include "qiv/orchestrate/execution/running_here.hpp"
#include "qiv/orchestrate/execution/stored_reads.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {

namespace {

constexpr auto kStoredTaskPoll = std::chrono::milliseconds(25);

OrchError wait_stopped() { return orch_refusal(std::string(kWaitStopped)); }

bool names_a_task(std::span<const std::string> ids) {
  return std::ranges::any_of(ids, [](const std::string& id) { return id != kAnswerTarget; });
}

}  // namespace

std::expected<TaskRecord, OrchError> wait_task_end(Orchestrator& orch, std::string_view id, std::stop_token stop) {
  auto stored = QIV_TRY(load_task_record(orch.store(), orch.project_id(), id));
  if (stored.submission) {
    // Another runtime on the same store may run it: follow the stored record.
    for (;;) {
      // A pid alone proves nothing, since the system may give it to a new process; the start mark
      // is checked with it.
      const bool alive = stored.execution_owner && stored.pid && process_owner_alive(*stored.pid, stored.pid_start);
      // A record already marked done is still polled while a live process holds its run.
      if (!alive && !is_unfinished(stored.state)) return stored;
      // With 0 attempts the task never started and is followed further. From 1 on, an unfinished
      // task with no live holder and no run here has lost its runtime.
      if (!alive && stored.attempts != 0 && !running_here(orch, id)) {
        return std::unexpected(orch_refusal(std::string(kWorkExecutionStopped)));
      }
      if (!sleep_for(kStoredTaskPoll, stop)) return std::unexpected(wait_stopped());
      stored = QIV_TRY(load_task_record(orch.store(), orch.project_id(), id));
    }
  }

  const auto finished = orch.tasks().finished_watch(id);
  if (!finished) return std::unexpected(unknown_task_error(id));
  if (!finished->wait_until(stop, [](bool ended) { return ended; })) return std::unexpected(wait_stopped());
  // A task may leave the table once it ended (a removal, a reload).
  auto ended = orch.tasks().get(id);
  if (!ended) return std::unexpected(unknown_task_error(id));
  return std::move(*ended);
}

bool begin_task_wait(Orchestrator& orch, std::string_view parent, std::span<const std::string> ids,
                     std::stop_token stop) {
  auto hold = orch.tasks().add_wait_targets(parent, ids);
  if (!hold) return false;
  auto& [slot, owner] = *hold;
  // The slot's lock is held by others only briefly, or while they wait for
  // permits, which they give up on the task's cancellation: the caller's stop
  // is enough to end this wait.
  auto held = slot->lock.acquire(stop);
  if (!held) {
    orch.tasks().drop_wait_targets_once(parent, ids);
    return false;
  }
  task_permits_give_back(*slot);
  // Shows all the parent's targets, not just `ids`: a wait on t2 opened beside one on t1 lists
  // both.
  orch.tasks().set_waiting(parent, orch.tasks().wait_targets(parent));
  orch.agents().recompute_state(owner, false);
  // Emitted last, so a receiver finds the permits returned and the waiting state set. No ids, or
  // "@answer" alone, emit nothing.
  if (names_a_task(ids)) orch.events().emit(ev::TaskWaiting{std::string(parent), {ids.begin(), ids.end()}});
  return true;
}

void end_task_wait(Orchestrator& orch, std::string_view parent, std::span<const std::string> ids, bool counted,
                   std::stop_token stop) {
  auto hold = orch.tasks().end_wait_targets(parent, ids);
  if (!hold) return;
  auto& [slot, owner] = *hold;
  if (!counted) return;
  // Not cancellable: the count must come down whatever happened, and the
  // slot's other holders let go on the task's cancellation.
  auto held = slot->lock.acquire({});
  if (!held) return;
  // With 2 waits open this end lowers the count to 1 and refreshes the note; the permits stay
  // given back until the last wait ends.
  if (slot->waits > 1) {
    --slot->waits;
    orch.tasks().set_note(parent, orch.tasks().wait_targets(parent));
    return;
  }
  // When the permits are not regained, the task is neither marked running nor announced as
  // resumed.
  if (!task_permits_take_back(orch, parent, *slot, stop)) return;
  orch.tasks().set_running(parent);
  orch.agents().recompute_state(owner, false);
  orch.events().emit(ev::TaskResumed{std::string(parent)});
}

std::expected<std::vector<TaskRecord>, OrchError> wait_for_tasks(Orchestrator& orch, std::string_view parent,
                                                                 std::span<const std::string> ids,
                                                                 std::stop_token stop) {
  // The destructor ends the wait on every way out, including the early return inside QIV_TRY. The
  // result is built before it runs, so failing to regain permits leaves the answer as it was.
  struct Unpark {
    Orchestrator& orch;
    std::string_view parent;
    std::span<const std::string> ids;
    bool counted;
    std::stop_token stop;
    ~Unpark() { end_task_wait(orch, parent, ids, counted, stop); }
  } unpark{orch, parent, ids, begin_task_wait(orch, parent, ids, stop), stop};

  std::vector<TaskRecord> records;
  records.reserve(ids.size());
  for (const auto& id : ids) records.push_back(QIV_TRY(wait_task_end(orch, id, stop)));
  return records;
}

}  // namespace qiv::orchestrate

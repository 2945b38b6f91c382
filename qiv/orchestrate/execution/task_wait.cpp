// Waiting for tasks to end, and parking a task's run (its capacity given
// back) while it waits.
#include <algorithm>
#include <chrono>
#include <utility>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/orchestrate/execution/running_here.hpp"
#include "qiv/orchestrate/execution/task_store_tx.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {

constexpr auto kStoredTaskPoll = std::chrono::milliseconds(25);

OrchError wait_stopped() { return orch_refusal(std::string(kWaitStopped)); }

bool names_a_task(std::span<const std::string> ids) {
  return std::ranges::any_of(ids, [](const std::string& id) { return id != kAnswerTarget; });
}

}  // namespace

std::expected<TaskRecord, OrchError> Orchestrator::wait_task_end(std::string_view id, std::stop_token stop) {
  auto stored = QIV_TRY(store_read_task_tx(*this, id));
  if (stored.submission) {
    // Another runtime on the same store may run it: follow the stored record.
    for (;;) {
      const bool alive = stored.execution_owner && stored.pid && process_owner_alive(*stored.pid, stored.pid_start);
      if (!alive && !is_unfinished(stored.state)) return stored;
      if (!alive && stored.attempts != 0 && !running_here(*this, id)) {
        return std::unexpected(orch_refusal(std::string(kWorkExecutionStopped)));
      }
      if (!sleep_for(kStoredTaskPoll, stop)) return std::unexpected(wait_stopped());
      stored = QIV_TRY(store_read_task_tx(*this, id));
    }
  }

  std::shared_ptr<StateWatch<bool>> finished;
  {
    auto s = state();
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return std::unexpected(unknown_task_error(id));
    finished = it->second.finished;
  }
  if (!finished->wait_until(stop, [](bool ended) { return ended; })) return std::unexpected(wait_stopped());
  auto s = state();
  // A task may leave the table once it ended (a removal, a reload).
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return std::unexpected(unknown_task_error(id));
  return it->second.record;
}

bool Orchestrator::begin_task_wait(std::string_view parent, std::span<const std::string> ids, std::stop_token stop) {
  std::shared_ptr<RunSlot> slot;
  std::string owner;
  {
    auto s = state();
    auto it = s->tasks.find(parent);
    if (it == s->tasks.end()) return false;
    auto& entry = it->second;
    entry.wait_targets.insert(entry.wait_targets.end(), ids.begin(), ids.end());
    slot = entry.run_slot;
    owner = entry.record.owner;
  }
  // The slot's lock is held by others only briefly, or while they wait for
  // permits, which they give up on the task's cancellation: the caller's stop
  // is enough to end this wait.
  auto held = slot->lock.acquire(stop);
  if (!held) {
    auto s = state();
    if (auto it = s->tasks.find(parent); it != s->tasks.end()) {
      for (const auto& id : ids) {
        auto& targets = it->second.wait_targets;
        if (auto at = std::ranges::find(targets, id); at != targets.end()) targets.erase(at);
      }
    }
    return false;
  }
  task_permits_give_back(*slot);
  std::vector<std::string> targets;
  {
    auto s = state();
    if (auto it = s->tasks.find(parent); it != s->tasks.end()) targets = it->second.wait_targets;
  }
  tasks().set_waiting(parent, targets);
  agent_state_recompute(owner, false);
  if (names_a_task(ids)) emit_event(ev::TaskWaiting{std::string(parent), {ids.begin(), ids.end()}});
  return true;
}

void Orchestrator::end_task_wait(std::string_view parent, std::span<const std::string> ids, bool counted,
                                 std::stop_token stop) {
  std::shared_ptr<RunSlot> slot;
  std::string owner;
  {
    auto s = state();
    auto it = s->tasks.find(parent);
    if (it == s->tasks.end()) return;
    auto& entry = it->second;
    std::erase_if(entry.wait_targets, [&](const std::string& t) { return std::ranges::find(ids, t) != ids.end(); });
    slot = entry.run_slot;
    owner = entry.record.owner;
  }
  if (!counted) return;
  // Not cancellable: the count must come down whatever happened, and the
  // slot's other holders let go on the task's cancellation.
  auto held = slot->lock.acquire({});
  if (!held) return;
  if (slot->waits > 1) {
    --slot->waits;
    std::vector<std::string> remaining;
    {
      auto s = state();
      if (auto it = s->tasks.find(parent); it != s->tasks.end()) remaining = it->second.wait_targets;
    }
    tasks().set_note(parent, remaining);
    return;
  }
  if (!task_permits_take_back(parent, *slot, stop)) return;
  tasks().set_running(parent);
  agent_state_recompute(owner, false);
  emit_event(ev::TaskResumed{std::string(parent)});
}

std::expected<std::vector<TaskRecord>, OrchError> Orchestrator::wait_for_tasks(std::string_view parent,
                                                                               std::span<const std::string> ids,
                                                                               std::stop_token stop) {
  struct Unpark {
    Orchestrator& orch;
    std::string_view parent;
    std::span<const std::string> ids;
    bool counted;
    std::stop_token stop;
    ~Unpark() { orch.end_task_wait(parent, ids, counted, stop); }
  } unpark{*this, parent, ids, begin_task_wait(parent, ids, stop), stop};

  std::vector<TaskRecord> records;
  records.reserve(ids.size());
  for (const auto& id : ids) records.push_back(QIV_TRY(wait_task_end(id, stop)));
  return records;
}

void Orchestrator::agent_state_recompute(std::string_view agent, bool lift) {
  std::optional<AgentState> next;
  {
    auto s = state();
    auto it = s->agents.find(agent);
    if (it == s->agents.end()) return;
    const auto current = it->second.record.state;
    if (current == AgentState::terminated || (current == AgentState::suspended && !lift)) return;
    std::size_t live = 0;
    std::size_t waiting = 0;
    for (const auto& id : it->second.record.running) {
      auto task = s->tasks.find(id);
      if (task == s->tasks.end()) continue;
      const auto st = task->second.record.state;
      if (st != TaskState::pending && st != TaskState::queued && st != TaskState::running && st != TaskState::waiting) {
        continue;
      }
      ++live;
      if (st == TaskState::waiting) ++waiting;
    }
    next = live == 0 ? AgentState::idle : waiting == live ? AgentState::waiting : AgentState::running;
  }
  agents().update_state(agent, *next);
}

}  // namespace qiv::orchestrate

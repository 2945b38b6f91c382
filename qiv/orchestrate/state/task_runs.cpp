// Stop requests, cancel scopes and requeueing of tasks, and the lookups of
// an agent a run needs.
#include <algorithm>
#include <set>
#include <utility>

#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/invocations.hpp"

namespace qiv::orchestrate {

// Records the request before cancelling, so a run woken by the scope already finds its reason. An
// unknown or finished task is left untouched: a late stop neither stores a reason on it nor
// cancels its scope. The scope is a shared pointer copied out under the lock, so it stays valid
// for the cancel after the lock is gone, even if the entry changes meanwhile.
void OrchTasks::run_stop(std::string_view id, const StopReason& reason) {
  std::shared_ptr<runtime::CancelScope> scope;
  {
    auto s = orch_.state();
    auto it = s->tasks.find(id);
    if (it == s->tasks.end() || !is_unfinished(it->second.record.state)) return;
    // The merge keeps the first reason unless the new one is a cancel: restart followed by budget
    // stays restart, while budget followed by cancelled becomes cancelled.
    merge_stop_request(it->second.stop_request, reason);
    scope = it->second.cancel_scope;
  }
  // Cancelling wakes the waits of the run; none of them may find the state
  // lock held by the stopper.
  scope->cancel();
}

// Walks depth first with its own stack instead of recursion. With a holding b and c, and c holding
// d, the order is a, c, d, b. A finished task is passed over by run_stop, but its children are
// still walked; an unknown id has no children and ends quietly.
void OrchTasks::tree_stop(std::string_view id, const StopReason& reason) {
  std::vector<std::string> stack{std::string(id)};
  // Each task once: children that repeat, or name an ancestor, end the walk.
  std::set<std::string, std::less<>> visited;
  while (!stack.empty()) {
    auto next = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(next).second) continue;
    std::vector<std::string> children;
    {
      // The children are copied and the lock released before run_stop takes it again. A child
      // added to this task after the copy is not reached by this walk.
      auto s = orch_.state();
      if (auto it = s->tasks.find(next); it != s->tasks.end()) children = it->second.record.children;
    }
    run_stop(next, reason);
    // The last child ends on top, so it is stopped next.
    stack.insert(stack.end(), std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
  }
}

// An unknown task and a task without a request both read as empty, so an empty result does not
// prove that the task exists.
std::optional<StopReason> OrchTasks::stop_reason(std::string_view id) const {
  return read_entry(orch_.state()->tasks, id, [](const TaskEntry& e) { return e.stop_request; });
}

// The order decides: a stored request wins even while the runtime is stopping, and cancelled is
// the answer when neither applies, also for an unknown id.
StopReason OrchTasks::stop_reason_or_interrupted(std::string_view id) const {
  if (auto stored = stop_reason(id)) return std::move(*stored);
  if (orch_.runtime_stopping()) return StopReason::interrupted();
  return StopReason::cancelled();
}

// Readies a task for another run after a restart or suspension. False means nothing was changed:
// the task is unknown, has no request, or was stopped for a reason that is final, such as a cancel
// or a budget.
bool OrchTasks::run_rearm(std::string_view id) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return false;
  auto& entry = it->second;
  if (!entry.stop_request ||
      (entry.stop_request->kind != StopKind::Restart && entry.stop_request->kind != StopKind::Suspend)) {
    return false;
  }
  entry.stop_request.reset();
  // A cancelled scope cannot serve the next run, so a new one takes its place. Holders of the old
  // scope still see it cancelled. Request and scope change under one lock, so no stop can fall
  // between the two.
  entry.cancel_scope = runtime::CancelScope::make();
  return true;
}

// Hands out a fresh, uncancelled scope for an unknown id, so callers need no null check;
// cancelling that scope reaches no task. current_run_token looks up the same field without this
// substitute.
std::shared_ptr<runtime::CancelScope> OrchTasks::run_token(std::string_view id) const {
  {
    auto s = orch_.state();
    if (auto it = s->tasks.find(id); it != s->tasks.end()) return it->second.cancel_scope;
  }
  return runtime::CancelScope::make();
}

// An unknown id gets a new slot on each call, so two such callers do not share one.
std::shared_ptr<RunSlot> OrchTasks::run_slot(std::string_view id) const {
  {
    auto s = orch_.state();
    if (auto it = s->tasks.find(id); it != s->tasks.end()) return it->second.run_slot;
  }
  return std::make_shared<RunSlot>();
}

std::shared_ptr<StateWatch<std::uint64_t>> OrchTasks::change_watch(std::string_view id) const {
  return read_entry(orch_.state()->tasks, id, [](const TaskEntry& e) { return e.change_watch; });
}

std::shared_ptr<StateWatch<bool>> OrchTasks::finished_watch(std::string_view id) const {
  return read_entry(orch_.state()->tasks, id, [](const TaskEntry& e) { return e.finished; });
}

// Appends without looking for duplicates: two overlapping waits on the same task leave its id
// twice, and drop_wait_targets_once relies on that to end one of them. The slot and owner come
// from the same locked look at the entry.
std::optional<WaitHold> OrchTasks::add_wait_targets(std::string_view id, std::span<const std::string> ids) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return std::nullopt;
  auto& entry = it->second;
  entry.wait_targets.insert(entry.wait_targets.end(), ids.begin(), ids.end());
  return WaitHold{entry.run_slot, entry.record.owner};
}

// Removes one occurrence for each given id: from x, x, y, dropping x leaves x, y, so another wait
// on x stays listed. Ids not in the list are ignored.
void OrchTasks::drop_wait_targets_once(std::string_view id, std::span<const std::string> ids) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return;
  auto& targets = it->second.wait_targets;
  for (const auto& target : ids) {
    if (auto at = std::ranges::find(targets, target); at != targets.end()) targets.erase(at);
  }
}

// Unlike drop_wait_targets_once, removes every occurrence of the given ids: from x, x, y, ending x
// leaves y.
std::optional<WaitHold> OrchTasks::end_wait_targets(std::string_view id, std::span<const std::string> ids) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return std::nullopt;
  auto& entry = it->second;
  std::erase_if(entry.wait_targets, [&](const std::string& t) { return std::ranges::find(ids, t) != ids.end(); });
  return WaitHold{entry.run_slot, entry.record.owner};
}

std::vector<std::string> OrchTasks::wait_targets(std::string_view id) const {
  return read_entry(orch_.state()->tasks, id, [](const TaskEntry& e) { return e.wait_targets; });
}

std::shared_ptr<runtime::CancelScope> OrchTasks::current_run_token(std::string_view id) const {
  return read_entry(orch_.state()->tasks, id, [](const TaskEntry& e) { return e.cancel_scope; });
}

// Returns null for an unknown task, where run_slot would make a new slot, so the caller can tell
// that nothing was cleared.
std::shared_ptr<RunSlot> OrchTasks::clear_wait_targets(std::string_view id) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return nullptr;
  it->second.wait_targets.clear();
  return it->second.run_slot;
}

// Publishes without checking the task's state, so it is up to the caller to call it once the task
// has ended.
void OrchTasks::publish_finished(std::string_view id) {
  auto s = orch_.state();
  if (auto it = s->tasks.find(id); it != s->tasks.end()) it->second.finished->publish(true);
}

// Empty means the task is unknown. True needs all three: a submission, no run, and no lease held
// here yet, so hold_lease turns the answer to false.
std::optional<bool> OrchTasks::needs_claim(std::string_view id) const {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return std::nullopt;
  const auto& entry = it->second;
  return entry.record.submission && !entry.record.run && !entry.lease;
}

// Copies just the execution fields from the stored record; the rest of the record in memory may be
// newer and stays. If the task is unknown, the lease ends with the parameter.
bool OrchTasks::hold_lease(std::string_view id, const TaskRecord& stored, ExecutionLease lease) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return false;
  auto& record = it->second.record;
  record.execution_owner = stored.execution_owner;
  record.pid = stored.pid;
  record.pid_start = stored.pid_start;
  it->second.lease = std::move(lease);
  return true;
}

std::optional<ExecutionLease> OrchTasks::take_finished_lease(std::string_view id) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end() || is_unfinished(it->second.record.state) || !it->second.lease) return std::nullopt;
  std::optional<ExecutionLease> lease = std::move(it->second.lease);
  // Moving from an optional leaves it engaged, so without the reset needs_claim would still see a
  // lease and a second call would hand out an emptied one.
  it->second.lease.reset();
  it->second.record.clear_execution();
  return lease;
}

// Reads and clears under one lock, so of two callers just one gets true.
bool OrchTasks::take_reload_mark(std::string_view id) {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return false;
  return std::exchange(it->second.reload_mark, false);
}

std::shared_ptr<const ModelBinding> OrchAgents::binding(std::string_view agent) const {
  return read_entry(orch_.state()->agents, agent, [](const AgentEntry& e) { return e.binding; });
}

std::optional<std::uint64_t> OrchAgents::source_token(std::string_view agent) const {
  return read_entry(orch_.state()->agents, agent, [](const AgentEntry& e) { return e.source_token; });
}

std::shared_ptr<StateWatch<AgentState>> OrchAgents::state_watch(std::string_view agent) const {
  return read_entry(orch_.state()->agents, agent, [](const AgentEntry& e) { return e.state_watch; });
}

std::optional<AgentState> OrchAgents::state_of(std::string_view agent) const {
  return read_entry(orch_.state()->agents, agent, [](const AgentEntry& e) { return std::optional<AgentState>(e.record.state); });
}

void OrchTasks::requeue(std::string_view id, TaskState next, std::string reason) {
  requeue_as(id, next, std::move(reason), false);
}

void OrchTasks::requeue_for_turn(std::string_view id, TaskState next, std::string reason) {
  requeue_as(id, next, std::move(reason), true);
}

// Compares first, so that repeating the same wait writes no record and emits no event.
void OrchTasks::requeue_as(std::string_view id, TaskState next, std::string reason, bool turn) {
  {
    auto s = orch_.state();
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return;
    const auto& task = it->second.record;
    // The turn flag counts as well: the same state and note with another flag is a change, which
    // is how a plain requeue clears the mark.
    if (task.state == next && task.waiting_on == reason && task.waits_turn == turn) return;
  }
  // A change may fall in between; the task is found again by id.
  change(id, [&](TaskRecord& task) {
    task.state = next;
    // Copied, not moved, because the event below still needs the text.
    task.waiting_on = reason;
    task.waits_turn = turn;
  });
  orch_.events().emit(ev::TaskQueued{std::string(id), std::move(reason)});
}

// A task without a parent matches no name, not even the empty one.
bool OrchTasks::has_parent(std::string_view task, std::string_view parent) const {
  auto s = orch_.state();
  auto it = s->tasks.find(task);
  return it != s->tasks.end() && it->second.record.parent == parent;
}

std::optional<std::string> OrchAgents::program_of(std::string_view agent) const {
  return read_entry(orch_.state()->agents, agent, [](const AgentEntry& e) { return e.program; });
}

std::optional<std::string> OrchAgents::scope(std::string_view agent) const {
  return read_entry(orch_.state()->agents, agent, [](const AgentEntry& e) { return std::optional<std::string>(e.record.scope); });
}

}  // namespace qiv::orchestrate

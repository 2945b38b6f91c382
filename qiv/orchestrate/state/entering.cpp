// Taking made, created, admitted and ended records into memory, and the
// checks that must see two tables at once. The store writes these follow or
// lead are their callers'; nothing here touches the store but the persisting
// of a copy once the lock is released.
#include <algorithm>
#include <utility>

#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/handoff_mail.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {

// Whether the turn asking for an agent still runs: its task unfinished and
// not stopped, its owner present and not suspended or terminated.
bool creator_active(const OrchestratorState& state, const SpawnOptions::Creator& creator) {
  auto task = state.tasks.find(creator.task);
  if (task == state.tasks.end()) return false;
  const auto& entry = task->second;
  if (!is_unfinished(entry.record.state) || entry.stop_request || entry.cancel_scope->is_cancelled()) return false;
  auto owner = state.agents.find(entry.record.owner);
  if (owner == state.agents.end()) return false;
  const auto s = owner->second.record.state;
  // Lists the states that count as active, so an agent in any other state, including one added to
  // the enum later, makes the creator inactive.
  return s == AgentState::idle || s == AgentState::running || s == AgentState::waiting;
}

}  // namespace

// ---- Agents ----

std::expected<std::optional<std::pair<AgentRecord, std::uint64_t>>, OrchError> OrchAgents::making_check(
    std::string_view name, bool needs_idle, const std::optional<SpawnOptions::Creator>& creator) const {
  // One hold of the state covers both checks and the copy, so the record and version returned
  // belong together. Nothing is reserved once it ends.
  auto s = orch_.state();
  auto it = s->agents.find(name);
  // With needs_idle set, a missing agent is refused as busy too, so the empty result below is
  // reached only when needs_idle is false.
  if (needs_idle && (it == s->agents.end() || it->second.record.state != AgentState::idle)) {
    return std::unexpected(orch_refusal("the agent is busy"));
  }
  if (creator && !creator_active(*s, *creator)) {
    return std::unexpected(orch_refusal("the creating turn is no longer active"));
  }
  if (it == s->agents.end()) return std::nullopt;
  // The version lets enter_made tell whether the record changed between this check and the
  // entering.
  return std::pair{it->second.record, it->second.version};
}

// Settles a race with changes made since the record was read. With read_version 4 and the entry
// still at 4, stored replaces the record; with the entry at 5, remake is applied to the newer
// record instead, so the change in between is kept, and the merged copy is persisted. The returned
// record is the one now in memory, which may differ from stored.
AgentRecord OrchAgents::enter_made(AgentRecord stored, std::uint64_t read_version,
                                   const std::function<AgentRecord(AgentRecord)>& remake,
                                   std::shared_ptr<const ModelBinding> binding, std::optional<std::string> program,
                                   std::uint64_t source_token) {
  std::optional<AgentCopy> copy;
  AgentRecord held;
  {
    auto s = orch_.state();
    // Copied because stored is moved from in the same call that takes the name as key.
    const std::string name = stored.name;
    auto it = s->agents.find(name);
    if (it == s->agents.end()) {
      it = s->agents.emplace(name, AgentEntry(std::move(stored))).first;
    } else if (it->second.version != read_version) {
      it->second.record = remake(std::move(it->second.record));
      copy = it->second.changed();
    } else {
      it->second.record = std::move(stored);
    }
    auto& entry = it->second;
    entry.binding = std::move(binding);
    entry.program = std::move(program);
    entry.source_token = source_token;
    // Published after the record is in place and under the same lock, so the watch gets the state
    // the entry really holds, also when remake chose it.
    entry.state_watch->publish(entry.record.state);
    held = entry.record;
  }
  if (copy) orch_.agents().persist(*copy);
  return held;
}

// For a known agent only the state, running and current task are taken over; the rest of the
// record in memory stays. An entry whose running is not empty is left alone entirely.
void OrchAgents::enter_admitted(const AgentRecord& agent) {
  auto s = orch_.state();
  auto it = s->agents.find(agent.name);
  if (it == s->agents.end()) {
    s->agents.emplace(agent.name, AgentEntry(agent));
  } else if (it->second.record.running.empty()) {
    it->second.record.state = agent.state;
    it->second.record.running = agent.running;
    it->second.record.current_task = agent.current_task;
    it->second.state_watch->publish(agent.state);
  }
}

// ---- Tasks ----

void OrchTasks::put(TaskRecord record) {
  // Replaces the whole entry, not just the record: a stop request, delegation count or steering
  // inbox held beside the old record goes with it.
  auto s = orch_.state();
  std::string id = record.id;
  s->tasks.insert_or_assign(std::move(id), TaskEntry(std::move(record)));
}

// Looking and inserting share one hold of the lock, so of two callers with the same id only one
// gets true.
bool OrchTasks::put_if_absent(TaskRecord record) {
  auto s = orch_.state();
  if (s->tasks.contains(record.id)) return false;
  std::string id = record.id;
  s->tasks.emplace(std::move(id), TaskEntry(std::move(record)));
  return true;
}

// The claimed work item, the task and the parent's child list change under one lock, so no reader
// sees one without the others. A parent not in memory is skipped. The id is appended without a
// look for duplicates, so call this once for each task.
void OrchTasks::enter_created(const TaskRecord& task, const std::optional<WorkItem>& claimed) {
  std::optional<TaskCopy> parent_copy;
  {
    auto s = orch_.state();
    if (claimed) s->works.insert_or_assign(claimed->id, *claimed);
    s->tasks.insert_or_assign(task.id, TaskEntry(task));
    if (task.parent) {
      if (auto p = s->tasks.find(*task.parent); p != s->tasks.end()) {
        p->second.record.children.push_back(task.id);
        parent_copy = p->second.changed();
      }
    }
  }
  if (parent_copy) orch_.tasks().persist(*parent_copy);
}

// Returns nothing, and changes nothing, for an unknown task. Otherwise the end is applied and the
// mail put in the receiver's inbox under one lock, then both copies are persisted after it.
std::optional<EndedTask> OrchTasks::end(std::string_view id, TaskEnd end, std::uint64_t now_ms) {
  std::optional<TaskCopy> copy;
  std::optional<AgentCopy> agent_copy;
  std::optional<std::pair<std::string, Mail>> handoff;
  {
    auto s = orch_.state();
    auto it = s->tasks.find(id);
    if (it == s->tasks.end()) return std::nullopt;
    auto& entry = it->second;
    // A pending stop outranks what the turn reported: a task that ends done with a Cancelled
    // request is recorded as cancelled and its result dropped. Other kinds of stop leave the end
    // as given.
    if (entry.stop_request && entry.stop_request->kind == StopKind::Cancelled) {
      end = TaskEnd{TaskState::cancelled, std::nullopt, cancelled_error(*entry.stop_request)};
    } else if (entry.stop_request && entry.stop_request->kind == StopKind::BudgetExceeded) {
      end = TaskEnd{TaskState::failed, std::nullopt, "budget exceeded: " + entry.stop_request->limit};
    }
    auto& t = entry.record;
    t.state = end.state;
    t.result = std::move(end.result);
    t.error = std::move(end.error);
    t.waiting_on.reset();
    t.waits_turn = false;
    t.finished_ms = now_ms;
    if (!t.submission) {
      t.pid.reset();
      t.pid_start.reset();
    }
    t.question.reset();
    copy = entry.changed();
    // Must follow the changes above, since it is handed the finished record.
    handoff = handoff_result_mail(s->tasks, t, now_ms);
    if (handoff) {
      // When the receiver is not in memory no inbox changes, but the mail is still returned to the
      // caller.
      if (auto agent = s->agents.find(handoff->first); agent != s->agents.end()) {
        agent->second.record.inbox.push_back(handoff->second);
        agent_copy = agent->second.changed();
      }
    }
  }
  if (agent_copy) orch_.agents().persist(*agent_copy);
  orch_.tasks().persist(*copy);
  // The record is moved out of the copy, so this has to come after persisting it.
  return EndedTask{std::move(copy->record), std::move(handoff)};
}

// Counts only when every check passes; a refusal uses up nothing.
std::expected<void, OrchError> OrchTasks::count_delegation(std::string_view from_agent, std::string_view from_task,
                                                           std::string_view to_agent) {
  auto s = orch_.state();
  auto from = s->agents.find(from_agent);
  if (from == s->agents.end()) return std::unexpected(unknown_agent_error(from_agent));
  const AgentSpec& spec_of_from = from->second.record.spec;
  // An agent needs no list entry to name itself, but the walk below still refuses it if it owns
  // from_task.
  if (to_agent != spec_of_from.name &&
      !std::ranges::any_of(spec_of_from.delegates_to, [&](const std::string& p) { return p == "*" || p == to_agent; })) {
    return std::unexpected(orch_refusal(std::string(from_agent) + " may not delegate to " + std::string(to_agent)));
  }
  if (!s->agents.contains(to_agent)) return std::unexpected(unknown_agent_error(to_agent));
  // The chain of parents; it ends at a task not in the map. A chain that
  // loops (never written by this program) ends after one visit of each.
  std::optional<std::string> at{std::string(from_task)};
  // The walk starts at from_task itself. If t3 has parent t2, and t2 has parent t1 owned by the
  // target, the third step refuses.
  for (std::size_t steps = 0; at && steps <= s->tasks.size(); ++steps) {
    auto it = s->tasks.find(*at);
    if (it == s->tasks.end()) break;
    if (it->second.record.owner == to_agent) {
      return std::unexpected(orch_refusal(std::string(to_agent) + " is already working on " + *at +
                                          ", which waits for this task; delegating to it would never finish"));
    }
    at = it->second.record.parent;
  }
  auto task = s->tasks.find(from_task);
  if (task == s->tasks.end()) return std::unexpected(unknown_task_error(from_task));
  auto& entry = task->second;
  // With a maximum of 2, counts 0 and 1 pass and the third call is refused; without a maximum
  // there is no limit.
  if (auto most = entry.record.budget.max_delegations; most && entry.delegation_count >= *most) {
    return std::unexpected(orch_refusal("the task may delegate " + std::to_string(*most) + " times; it has"));
  }
  ++entry.delegation_count;
  return {};
}

std::shared_ptr<CancellableMutex> OrchTasks::delegation_lock(std::string_view id) const {
  auto lock = read_entry(orch_.state()->tasks, id, [](const TaskEntry& e) { return e.delegation_lock; });
  // The fallback spares callers a null check, but it is a new mutex on each call and excludes
  // nobody.
  return lock ? lock : std::make_shared<CancellableMutex>();
}

void OrchTasks::set_steering(std::string_view id, std::shared_ptr<runtime::harness::SteeringInbox> steering) {
  // An unknown task is ignored and the inbox passed in is dropped.
  auto s = orch_.state();
  if (auto it = s->tasks.find(id); it != s->tasks.end()) it->second.steering = std::move(steering);
}

std::shared_ptr<runtime::harness::SteeringInbox> OrchTasks::steering(std::string_view id) const {
  return read_entry(orch_.state()->tasks, id, [](const TaskEntry& e) { return e.steering; });
}

}  // namespace qiv::orchestrate

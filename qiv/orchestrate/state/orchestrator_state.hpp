// What the orchestrator holds in memory: its tables of tasks, agents,
// messages between agents, work items, boards and schedules, and the entries
// that keep what only the running program knows beside each stored record.
//
// Only the orchestrator and its faces (tasks.hpp, agents.hpp, ...) take the
// lock these tables sit behind, for lookups and small changes; see
// orchestrator.hpp for the lock order and how a change reaches the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/state_watch.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/activity.hpp"
#include "qiv/orchestrate/state/execution_lease.hpp"
#include "qiv/orchestrate/state/messages.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/run_slot.hpp"
#include "qiv/orchestrate/state/steering.hpp"
#include "qiv/orchestrate/state/stop_reason.hpp"
#include "qiv/orchestrate/state/versioned.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace qiv::orchestrate {

struct ModelBinding;

struct TaskEntry;

// Where a listed entry's schedule keeps its open tasks: what the table set
// for this entry, and nothing for a copy or a moved-to entry, which the
// table has not listed (yet).
class OpenListing {
 public:
  using Tasks = std::set<const TaskEntry*>;
  OpenListing() = default;
  OpenListing(const OpenListing&) {}
  OpenListing& operator=(const OpenListing&) { return *this; }
  Tasks* tasks = nullptr;
};

// A task in memory: its record and what only the running program knows.
struct TaskEntry {
  explicit TaskEntry(TaskRecord task);

  TaskRecord record;
  std::uint64_t version = 0;  // of the latest change
  std::vector<std::string> wait_targets;
  std::shared_ptr<SteeringInbox> steering;  // set while a turn of the task runs
  // True while the task is done, failed or cancelled; the code that ends a
  // task publishes on it.
  std::shared_ptr<StateWatch<bool>> finished;
  // This orchestrator's claim of the task's execution, when it took one;
  // released when the entry goes or the lease is taken out.
  std::optional<ExecutionLease> lease;
  // The schedule the task table lists the entry under, kept by the table:
  // the entry leaves that list even when its record was replaced with one
  // naming another schedule.
  std::optional<std::string> listed_under;
  // The slot the table lists the entry under in its schedule's list.
  std::optional<std::uint64_t> listed_slot;
  // The open tasks of the entry's schedule as the table keeps them, set by
  // the table while it lists the entry; a change that leaves the task open
  // puts it there (changed()). Never carried over to a copy.
  OpenListing open_listing;

  // ---- The run's members (never stored) ----
  std::optional<StopReason> stop_request;
  // Cancelled by a stop; its children are the run's waits and turns.
  std::shared_ptr<runtime::CancelScope> cancel_scope = runtime::CancelScope::make();
  std::shared_ptr<RunSlot> run_slot = std::make_shared<RunSlot>();
  std::uint32_t delegation_count = 0;
  // Held across the store transaction of a delegation from an automation
  // step, whose budget counts the children this entry holds.
  std::shared_ptr<CancellableMutex> delegation_lock = std::make_shared<CancellableMutex>();
  // Set when the record was replaced by a newer one while the task had run
  // (loading takes up a task cut off by a stop after an attempt): its next
  // run continues the interrupted turn. Taken by OrchTasks::take_reload_mark.
  bool reload_mark = false;
  std::shared_ptr<StateWatch<std::uint64_t>> change_watch = std::make_shared<StateWatch<std::uint64_t>>(0);
  std::optional<std::string> run_model;  // the model of the current run

  // Marks the record changed and returns the copy to persist once the state
  // lock is released.
  TaskCopy changed();
};

// The tasks in memory by id, and beside them each schedule's tasks, so that
// a due schedule reaches its own without walking or looking up every task of
// the project under the state lock. Every entry and removal of a task goes
// through here and keeps the two in step; a task's schedule and slot are
// fixed when it is admitted, so a change of a record in place never moves it
// to another. Beside each schedule's tasks by id the table keeps them by slot
// and the ones that may be open (every open one, and finished ones until a
// count finds them finished), so that a due slot weighs its open runs and
// its own task without reading each of the schedule's finished ones. A task
// enters the open ones when it is listed open or changed open (changed()),
// and a finished record only reopens through a change. The index points
// into the table's own nodes, which is why a table is moved and never
// copied.
class TaskTable {
  using Entries = std::map<std::string, TaskEntry, std::less<>>;

 public:
  using key_type = Entries::key_type;
  using mapped_type = Entries::mapped_type;
  using value_type = Entries::value_type;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;
  // A schedule's tasks by id, each the table's entry itself.
  using TaskIds = std::map<std::string_view, const value_type*, std::less<>>;

  TaskTable() = default;
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;
  TaskTable(TaskTable&&) = default;
  TaskTable& operator=(TaskTable&&) = default;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator find(std::string_view id) { return entries_.find(id); }
  const_iterator find(std::string_view id) const { return entries_.find(id); }
  bool contains(std::string_view id) const { return entries_.contains(id); }
  TaskEntry& at(const std::string& id) { return entries_.at(id); }
  const TaskEntry& at(const std::string& id) const { return entries_.at(id); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  std::pair<iterator, bool> insert_or_assign(std::string id, TaskEntry entry);
  std::pair<iterator, bool> emplace(std::string id, TaskEntry entry);
  void erase(iterator it);

  // The tasks whose schedule is `schedule`, in id order; empty for a
  // schedule no task names.
  const TaskIds& of_schedule(std::string_view schedule) const;
  // How many tasks whose schedule is `schedule` are open. Those it finds
  // finished leave the open ones.
  std::uint32_t open_of_schedule(std::string_view schedule);
  // The first by id of the tasks whose schedule is `schedule` and whose slot
  // is `slot_ms`; none when there is none.
  std::optional<std::string> slot_task_of(std::string_view schedule, std::uint64_t slot_ms) const;

 private:
  // One schedule's tasks.
  struct Listing {
    TaskIds tasks;
    std::set<std::pair<std::uint64_t, std::string_view>> by_slot;
    OpenListing::Tasks open;
  };

  void index(value_type& entry);
  void unindex(value_type& entry);

  Entries entries_;
  std::map<std::string, Listing, std::less<>> by_schedule_;
};

// An agent in memory: its record and the watch its state is published on.
struct AgentEntry {
  explicit AgentEntry(AgentRecord agent);

  AgentRecord record;
  std::uint64_t version = 0;
  std::shared_ptr<StateWatch<AgentState>> state_watch;
  // The token the model source handed out for the agent's binding.
  std::optional<std::uint64_t> source_token;
  std::shared_ptr<const ModelBinding> binding;  // of the last making of the agent
  std::optional<std::string> program;          // the agent program its model names
  std::optional<CurrentCall> current_call;
  // The session keys of the agent's open threads ("<project>/<agent>/thread/
  // <thread>"), closed when the agent ends.
  std::set<std::string> thread_sessions;

  AgentCopy changed();
};

// With the state locked: applies `change` to the record of the entry under
// `key` and answers the copy to persist; none when there is no such entry.
template <typename Entries, typename Change>
auto change_entry(Entries& entries, std::string_view key, const Change& change)
    -> std::optional<decltype(entries.begin()->second.changed())> {
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  change(it->second.record);
  return it->second.changed();
}

// The same for a change that may find nothing to do: none when there is no
// such entry or `change` answers false (what it changed then stays in memory
// without a new version).
template <typename Entries, typename Change>
auto change_entry_if(Entries& entries, std::string_view key, const Change& change)
    -> std::optional<decltype(entries.begin()->second.changed())> {
  auto it = entries.find(key);
  if (it == entries.end() || !change(it->second.record)) return std::nullopt;
  return it->second.changed();
}

// With the state locked: what `get` reads of the entry under `key`, or an
// empty value (none, null, nothing) when there is no such entry.
template <typename Entries, typename Get>
auto read_entry(const Entries& entries, std::string_view key, const Get& get) {
  using Value = decltype(get(entries.begin()->second));
  auto it = entries.find(key);
  if (it == entries.end()) return Value{};
  return Value(get(it->second));
}

struct OrchestratorState {
  std::vector<MessageEdge> messages;                      // in delivery order
  std::map<std::string, AgentEntry, std::less<>> agents;  // by name
  TaskTable tasks;                                        // by id
  std::map<std::string, WorkItem, std::less<>> works;     // by id
  std::map<std::string, Board, std::less<>> boards;       // by id
  // The project's schedules by id, as the store held them at the last
  // dispatch pass or as an operation last stored them.
  std::map<std::string, ScheduleRecord, std::less<>> schedules;
};

inline auto Orchestrator::state() { return state_->lock(); }

// The road to the tables for the state's own operations that are not a face
// (loading, lanes, threads) and for its tests.
struct StateAccess {
  [[nodiscard]] static auto state(Orchestrator& orch) { return orch.state(); }
};

}  // namespace qiv::orchestrate

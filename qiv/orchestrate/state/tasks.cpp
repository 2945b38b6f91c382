/*
 * Lookups copy records out while the state lock is held, so what a caller gets no longer follows
 * the map. A change runs in two steps: the record is altered under the lock, which yields a
 * versioned copy, and persist takes that copy once the lock is released. stored, stored_end and
 * remove alter memory alone. Outcome watches are a separate list behind a lock of their own.
 */
#include "qiv/orchestrate/state/tasks.hpp"

#include <algorithm>
#include <memory>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"

namespace qiv::orchestrate {

std::optional<TaskRecord> OrchTasks::get(std::string_view id) const {
  auto s = orch_.state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return std::nullopt;
  return it->second.record;
}

bool OrchTasks::contains(std::string_view id) const { return orch_.state()->tasks.contains(id); }

std::vector<TaskRecord> OrchTasks::list() const {
  std::vector<TaskRecord> tasks;
  {
    auto s = orch_.state();
    tasks.reserve(s->tasks.size());
    for (const auto& [id, entry] : s->tasks) tasks.push_back(entry.record);
  }
  // The guard's block has ended, so the sort holds up no other user of the lock. Tasks b and a
  // created at 5 and c created at 3 come out as c, a, b.
  std::ranges::stable_sort(tasks, [](const TaskRecord& a, const TaskRecord& b) {
    if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
    return a.id < b.id;
  });
  return tasks;
}

std::vector<TaskRecord> OrchTasks::open_questions() const {
  std::vector<TaskRecord> out;
  {
    auto s = orch_.state();
    for (const auto& [id, entry] : s->tasks) {
      const auto& t = entry.record;
      if (t.question && !t.question->answer && is_unfinished(t.state)) out.push_back(t);
    }
  }
  std::ranges::stable_sort(out, [](const TaskRecord& a, const TaskRecord& b) {
    // The filter above lets in only records that have a question, so both can be dereferenced
    // here.
    return a.question->asked_ms < b.question->asked_ms;
  });
  return out;
}

std::optional<TaskRecord> OrchTasks::change_if(std::string_view id, const std::function<bool(TaskRecord&)>& change) {
  // The guard is a temporary that lives to the end of this statement: the change runs under the
  // lock, and persist below runs without it.
  auto copy = change_entry_if(orch_.state()->tasks, id, change);
  if (!copy) return std::nullopt;
  orch_.tasks().persist(*copy);
  return std::move(copy->record);
}

std::optional<TaskRecord> OrchTasks::change(std::string_view id, const std::function<void(TaskRecord&)>& change) {
  auto copy = change_entry(orch_.state()->tasks, id, change);
  if (!copy) return std::nullopt;
  orch_.tasks().persist(*copy);
  return std::move(copy->record);
}

void OrchTasks::stored(std::string_view id, const std::function<void(TaskRecord&)>& change) {
  auto s = orch_.state();
  if (auto it = s->tasks.find(id); it != s->tasks.end()) change(it->second.record);
}

void OrchTasks::stored_end(TaskRecord record) {
  auto s = orch_.state();
  auto it = s->tasks.find(record.id);
  if (it == s->tasks.end()) return;
  // The record goes in before the signal, in one hold, so a waiter that wakes and then takes the
  // lock finds the ended record.
  it->second.record = std::move(record);
  it->second.finished->publish(true);
}

void OrchTasks::retake(TaskRecord record) {
  std::optional<TaskCopy> copy;
  {
    auto s = orch_.state();
    auto it = s->tasks.find(record.id);
    if (it == s->tasks.end()) return;
    TaskEntry& task = it->second;
    task.record = std::move(record);
    task.run_model.reset();
    task.run_slot = std::make_shared<RunSlot>();
    task.stop_request.reset();
    task.cancel_scope = runtime::CancelScope::make();
    task.finished->publish(false);
    // Taken after the record is replaced, so the new record is the one that goes to the store.
    copy = task.changed();
  }
  orch_.tasks().persist(*copy);
}

void OrchTasks::remove(std::string_view id) {
  auto s = orch_.state();
  if (auto it = s->tasks.find(id); it != s->tasks.end()) s->tasks.erase(it);
}

namespace {
// The predicate holds views, not strings, so it must not outlive the names it was made from; its
// callers here use it up within one statement.
auto same_pair(std::string_view task, std::string_view target) {
  return [=](const auto& watch) { return watch.first == task && watch.second == target; };
}
}  // namespace

void OrchTasks::watch_outcome(std::string_view task, std::string_view target) {
  orch_.outcome_watches_.lock()->emplace_back(std::string(task), std::string(target));
}

bool OrchTasks::outcome_watched(std::string_view task, std::string_view target) const {
  auto watches = orch_.outcome_watches_.lock();
  return std::ranges::any_of(*watches, same_pair(task, target));
}

void OrchTasks::unwatch_outcome(std::string_view task, std::string_view target) {
  auto watches = orch_.outcome_watches_.lock();
  // Only one entry goes: a pair watched twice is still watched after one unwatch.
  auto it = std::ranges::find_if(*watches, same_pair(task, target));
  if (it != watches->end()) watches->erase(it);
}

OrchTasks Orchestrator::tasks() { return OrchTasks(*this); }

}  // namespace qiv::orchestrate

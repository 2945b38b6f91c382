// Copies of the orchestrator's agents, tasks and waiting questions, taken
// under the state lock; lookups are exact.
#include "qiv/orchestrate/ops/queries.hpp"

#include <algorithm>

#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

std::optional<AgentRecord> Orchestrator::agent_get(std::string_view name) {
  auto s = state();
  auto it = s->agents.find(name);
  if (it == s->agents.end()) return std::nullopt;
  return it->second.record;
}

std::optional<TaskRecord> Orchestrator::task_get(std::string_view id) {
  auto s = state();
  auto it = s->tasks.find(id);
  if (it == s->tasks.end()) return std::nullopt;
  return it->second.record;
}

std::optional<std::string> Orchestrator::task_result_conversation(std::string_view task) {
  auto s = state();
  auto it = s->tasks.find(task);
  if (it == s->tasks.end()) return std::nullopt;
  return it->second.record.report_to;
}

std::optional<ScheduleRecord> Orchestrator::schedule_get(std::string_view id) {
  auto s = state();
  auto it = s->schedules.find(id);
  if (it == s->schedules.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentRecord> Orchestrator::agents_list() {
  std::vector<AgentRecord> out;
  auto s = state();
  for (const auto& [name, entry] : s->agents) out.push_back(entry.record);
  std::ranges::stable_sort(out, [](const AgentRecord& a, const AgentRecord& b) {
    return a.created_ms != b.created_ms ? a.created_ms < b.created_ms : a.name < b.name;
  });
  return out;
}

std::vector<TaskRecord> Orchestrator::open_questions() {
  std::vector<TaskRecord> out;
  auto s = state();
  for (const auto& [id, entry] : s->tasks) {
    const auto& t = entry.record;
    if (t.question && !t.question->answer && is_unfinished(t.state)) out.push_back(t);
  }
  std::ranges::stable_sort(out, [](const TaskRecord& a, const TaskRecord& b) {
    return a.question->asked_ms < b.question->asked_ms;
  });
  return out;
}

std::optional<WaitingQuestion> find_open_question(std::span<const std::shared_ptr<Orchestrator>> orchestrators,
                                                std::string_view question) {
  for (const auto& orch : orchestrators) {
    for (const auto& task : orch->open_questions()) {
      if (task.question->id == question) return WaitingQuestion{orch, task.id};
    }
  }
  return std::nullopt;
}

}  // namespace qiv::orchestrate

// Copies of the orchestrator's agents, tasks and waiting questions, taken
// under the state lock; lookups are exact.
#include "qiv/orchestrate/ops/queries.hpp"

#include <algorithm>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

std::optional<WaitingQuestion> find_open_question(std::span<const std::shared_ptr<Orchestrator>> orchestrators,
                                                std::string_view question) {
  for (const auto& orch : orchestrators) {
    for (const auto& task : orch->tasks().open_questions()) {
      if (task.question->id == question) return WaitingQuestion{orch, task.id};
    }
  }
  return std::nullopt;
}

}  // namespace qiv::orchestrate

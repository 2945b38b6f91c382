// A running task hands work to another agent as a child task of its own.
#include <utility>

#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

std::expected<std::string, OrchError> Orchestrator::delegate_task(std::string_view from_agent,
                                                                  std::string_view from_task, std::string_view to_agent,
                                                                  TaskSpec spec) {
  // Counting comes first: when it is refused, the error returns before any child task is made or
  // announced.
  QIV_TRY(tasks().count_delegation(from_agent, from_task, to_agent));
  auto id = QIV_TRY(create_task_for_agent(to_agent, std::move(spec),
                                          Origin{AgentOrigin{std::string(from_agent), std::string(from_task)}},
                                          std::string(from_task), std::nullopt));
  events().emit(ev::Delegated{std::string(from_agent), std::string(from_task), std::string(to_agent), id});
  // By now the child exists and its event is out, so a dispatch error replaces the returned id but
  // does not undo the task. Without a dispatch hook the task is just created and announced.
  if (hooks_ && hooks_->dispatch_ready) QIV_TRY(hooks_->dispatch_ready(*this, id));
  return id;
}

}  // namespace qiv::orchestrate

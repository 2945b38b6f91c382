#include "qiv/orchestrate/schedules/agent_end.hpp"

#include <string>
#include <vector>

#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> schedule_agent_end(Orchestrator& orch, LaneRelease& lanes, std::string_view agent,
                                                  std::stop_token stop) {
  if (!orch.agent_state_of(agent)) return std::unexpected(no_agent_error(agent));
  std::vector<std::string> named;
  for (const auto& schedule : schedules_list(orch)) {
    if (schedule.agent == agent && !schedule.target) named.push_back(schedule.id);
  }
  for (const auto& id : named) {
    // A schedule removed meanwhile is already gone; any other failure stops
    // the end before the agent is touched.
    if (auto removed = unschedule(orch, id, stop); !removed && orch.state()->schedules.contains(id)) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return end_agent(orch, lanes, agent);
}

void with_schedule_agent_end(ScheduleToolServices& services, std::shared_ptr<LaneRelease> lanes) {
  services.end_agent = [lanes](Orchestrator& orch, const std::string& agent) {
    return schedule_agent_end(orch, *lanes, agent);
  };
}

}  // namespace qiv::orchestrate

/*
 * Sets the schedule tool's end_agent service to a lambda that forwards to the orchestrator's
 * end_agent.
 */
#include "qiv/orchestrate/schedules/agent_end.hpp"

#include "qiv/orchestrate/state/general_lanes.hpp"

namespace qiv::orchestrate {

void with_schedule_agent_end(ScheduleToolServices& services) {
  services.end_agent = [](Orchestrator& orch, const std::string& agent) { return end_agent(orch, agent); };
}

}  // namespace qiv::orchestrate

// Ending an agent from the schedule tool: the agent made for a schedule
// goes when its schedule does, and takes every schedule still naming it with
// it, so that no run is dispatched to an agent that is gone.
#pragma once

#include "qiv/orchestrate/schedules/schedule_tool.hpp"

namespace qiv::orchestrate {

// The tool's services with agents ended by end_agent
// (qiv/orchestrate/state/general_lanes.hpp), the one end of an agent.
void with_schedule_agent_end(ScheduleToolServices& services);

}  // namespace qiv::orchestrate

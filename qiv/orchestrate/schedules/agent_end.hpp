// Ending an agent from the schedule tool: the agent made for a schedule
// goes when its schedule does, and takes every schedule still naming it with
// it, so that no run is dispatched to an agent that is gone.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/schedules/schedule_tool.hpp"
#include "qiv/orchestrate/state/general_lanes.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// Removes every schedule of the agent, then ends the agent (terminated, its
// unfinished tasks stopped, its lanes released). "no agent named `<name>`"
// for an unknown agent, before anything is removed.
[[nodiscard]] std::expected<void, OrchError> schedule_agent_end(Orchestrator& orch, LaneRelease& lanes,
                                                                std::string_view agent, std::stop_token stop = {});

// The tool's services with agents ended by schedule_agent_end over these
// lanes.
void with_schedule_agent_end(ScheduleToolServices& services, std::shared_ptr<LaneRelease> lanes);

}  // namespace qiv::orchestrate

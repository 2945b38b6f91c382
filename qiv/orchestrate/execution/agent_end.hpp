// Ending an agent for good, and ending one from the schedule tool: the agent
// made for a schedule goes when its schedule does, and takes every schedule
// still naming it with it, so that no run is dispatched to an agent that is
// gone.
//
//   end_agent  ends the agent for good, in this order: refused when another
//              live runtime holds work of the agent; the agent terminated
//              (terminate_agent, state/general_lanes.hpp); then its schedules
//              removed one by one. The first schedule that cannot go ("stop
//              this schedule through its automation") fails the end, the
//              agent already terminated; one already gone is skipped.
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/schedules/schedule_tool.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// "no agent named `<name>`" for an unknown agent, after the live-work check.
// `stop` ends a wait for the schedule lock.
[[nodiscard]] std::expected<void, OrchError> end_agent(Orchestrator& orch, std::string_view agent,
                                                       std::stop_token stop = {});

// The tool's services with agents ended by end_agent, the one end of an
// agent.
void with_schedule_agent_end(ScheduleToolServices& services);

}  // namespace qiv::orchestrate

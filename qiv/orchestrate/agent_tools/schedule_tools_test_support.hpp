// The schedule tools an orchestrator of a test or a benchmark is opened with:
// the agents' schedule services over the orchestrator's own admission, with
// no automation side (an automation's run is refused). A test that drives
// automation runs wires its own, as the program does.
//
//   config.schedule_tools = testing::agent_schedule_tools();
#pragma once

#include <memory>

#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate::testing {

std::shared_ptr<const ScheduleToolServices> agent_schedule_tools();

}  // namespace qiv::orchestrate::testing

// Pausing and resuming an agent.
#pragma once

#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// Suspends the agent and asks each of its running tasks to stop with Suspend
// (a recorded cancel stays). Refused when another live runtime holds work of
// the agent, for an unknown or a terminated agent.
[[nodiscard]] std::expected<void, OrchError> pause_agent(Orchestrator& orch, std::string_view agent);
// A suspended agent's state is computed again from its tasks; any other state
// stays. Suspended tasks are not queued again here.
[[nodiscard]] std::expected<void, OrchError> resume_agent(Orchestrator& orch, std::string_view agent);

}  // namespace qiv::orchestrate

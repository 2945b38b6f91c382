// Whether an agent of the project has work running in another live runtime
// of the same store, which must be reached through that runtime instead.
#pragma once

#include <expected>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kLiveElsewhereError = "this agent has work in another live runtime; use its connection";

// Reads the project's stored tasks in one guarded transaction; refuses when
// a submitted task of the agent is owned by another runtime whose recorded
// process is still alive. Writes nothing.
[[nodiscard]] std::expected<void, OrchError> agent_live_elsewhere_check(Orchestrator& orch, std::string_view agent);

}  // namespace qiv::orchestrate

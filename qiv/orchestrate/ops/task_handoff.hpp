// Messages the host (or an agent) sends to an agent of the project.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/state/messages.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

// A message to an agent, optionally into one of the agent's conversations:
// refused first when another live runtime holds work of the agent, then for
// an unknown agent or a conversation not its own, then as
// OrchAgents::deliver_message refuses. True: it went straight into
// a running turn.
[[nodiscard]] std::expected<bool, OrchError> send_agent_message(Orchestrator& orch, const CallerIdentity& caller,
                                                                std::string_view to,
                                                                std::optional<std::string> conversation,
                                                                std::string_view text, std::string_view context);

}  // namespace qiv::orchestrate

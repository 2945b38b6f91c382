// Messages the host sends to agents.
#include "qiv/orchestrate/ops/task_handoff.hpp"

#include <utility>

#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/execution/task_inputs.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

std::expected<bool, OrchError> send_agent_message(Orchestrator& orch, const CallerIdentity& caller, std::string_view to,
                                                  std::optional<std::string> conversation, std::string_view text,
                                                  std::string_view context) {
  // The live-work check comes first: an agent served by another runtime is
  // reached there, whatever else is wrong with the message.
  QIV_TRY(agent_live_elsewhere_check(orch, to));
  if (conversation) {
    const auto agent = orch.agents().get(to);
    if (!agent) return std::unexpected(unknown_agent_error(to));
    if (!orch.input_checks()) return std::unexpected(orch_runtime_error("agent conversations cannot be checked here"));
    QIV_TRY(orch.input_checks()->conversation_check(*agent, *conversation));
  }
  return orch.agents().deliver_message(caller, to, text, context, std::move(conversation));
}

}  // namespace qiv::orchestrate

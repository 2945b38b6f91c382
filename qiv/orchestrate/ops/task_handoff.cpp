// Messages the host sends to agents, and tasks handed to agents and started.
#include <utility>

#include "qiv/orchestrate/execution/live_elsewhere.hpp"
#include "qiv/orchestrate/execution/task_inputs.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

std::expected<bool, OrchError> Orchestrator::send_agent_message(const CallerIdentity& caller, std::string_view to,
                                                                std::optional<std::string> conversation,
                                                                std::string_view text, std::string_view context) {
  // The live-work check comes first: an agent served by another runtime is
  // reached there, whatever else is wrong with the message.
  QIV_TRY(agent_live_elsewhere_check(*this, to));
  if (conversation) {
    const auto agent = agents().get(to);
    if (!agent) return std::unexpected(unknown_agent_error(to));
    if (!input_checks_) return std::unexpected(orch_runtime_error("agent conversations cannot be checked here"));
    QIV_TRY(input_checks_->conversation_check(*agent, *conversation));
  }
  return deliver_agent_message(caller, to, text, context, std::move(conversation));
}

std::expected<std::string, OrchError> Orchestrator::create_task_and_dispatch(std::string_view agent, TaskSpec spec) {
  auto id = QIV_TRY(create_task_for_agent(agent, std::move(spec), Origin{ExternalOrigin{}}, std::nullopt, std::nullopt));
  if (hooks_ && hooks_->dispatch_ready) QIV_TRY(hooks_->dispatch_ready(*this, id));
  return id;
}

}  // namespace qiv::orchestrate

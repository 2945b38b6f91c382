#include "qiv/ui/turns/host_conversation_work.hpp"

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

std::expected<std::shared_ptr<orchestrate::Orchestrator>, UiError> agent_conversations_for_project(
    const CallContext& call, std::string_view project) {
  auto stored = store::store_project_get(call.store, project);
  if (!stored) return std::unexpected(ui_error(std::move(stored).error()));
  if (!*stored) return std::unexpected(ui_not_found("project no longer exists"));
  if (const auto& table = call.turn_services.project_orchestrator) {
    auto opened = table(**stored);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (*opened) return std::move(*opened);
  }
  const auto chat = call.chats.current();
  auto orch = chat ? chat->view().orchestrator : nullptr;
  if (orch && orch->project_id() == project) return orch;
  return std::unexpected(ui_refusal("this project does not support agent conversations"));
}

std::expected<std::shared_ptr<orchestrate::Orchestrator>, std::string> agent_conversations_worded(
    const CallContext& call, std::string_view project) {
  auto orch = agent_conversations_for_project(call, project);
  if (!orch) return std::unexpected(orch.error().full_text());
  return std::move(*orch);
}

std::expected<std::optional<orchestrate::ConversationWork>, UiError> host_conversation_work(
    const CallContext& call, std::string_view conversation) {
  auto work = orchestrate::conversation_work(call.store, conversation, [&call](std::string_view project) {
    return agent_conversations_worded(call, project);
  });
  if (!work) return std::unexpected(ui_refusal(std::move(work).error()));
  return std::move(*work);
}

}  // namespace qiv::ui

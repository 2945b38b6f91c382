/*
 * Finds the orchestrator that serves a project's agent conversations and looks up a conversation's
 * work through it. One resolver does the search and reports an OrchError, which lets
 * conversation_work take it as a callback. The two outer functions call it directly or through
 * that callback, and turn a failure into a UiError once, on the way out.
 */
#include "qiv/ui/turns/host_conversation_work.hpp"

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

using orchestrate::OrchError;

std::expected<std::shared_ptr<orchestrate::Orchestrator>, OrchError> project_conversations_orchestrator(
    const ChatCall& call, std::string_view project) {
  const auto stored = QIV_TRY(orchestrate::orch_store(store::store_project_get(call.store, project)));
  if (!stored) return std::unexpected(orchestrate::unknown_project_error(project, "project no longer exists"));
  // An unset table is skipped and a null answer falls through to the chat, but an error returns
  // here without trying the chat.
  if (const auto& table = call.turn_services.project_orchestrator) {
    if (auto opened = QIV_TRY(table(*stored))) return opened;
  }
  const auto chat = call.chats.current();
  auto orch = chat ? chat->view().orchestrator : nullptr;
  // The id check keeps a chat on one project from serving another.
  if (orch && orch->project_id() == project) return orch;
  return std::unexpected(orchestrate::orch_refusal(std::string(orchestrate::kNoAgentConversations)));
}

std::expected<std::shared_ptr<orchestrate::Orchestrator>, UiError> agent_conversations_for_project(
    const ChatCall& call, std::string_view project) {
  auto orch = project_conversations_orchestrator(call, project);
  if (!orch) return std::unexpected(ui_error(std::move(orch).error()));
  return std::move(*orch);
}

std::expected<std::optional<orchestrate::ConversationWork>, UiError> host_conversation_work(
    const ChatCall& call, std::string_view conversation) {
  auto work = orchestrate::conversation_work(call.store, conversation, [&call](std::string_view project) {
    return project_conversations_orchestrator(call, project);
  });
  if (!work) return std::unexpected(ui_error(std::move(work).error()));
  return std::move(*work);
}

}  // namespace qiv::ui

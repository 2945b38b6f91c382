// The host's side of a conversation's work: which orchestrator serves a
// project's agent conversations, and what work a conversation carries.
//
//   auto orch = QIV_TRY(agent_conversations_for_project(host, "p1"));
//   auto work = QIV_TRY(host_conversation_work(host, "s-1"));   // none: no work to name
//
// Refusals are texts shown as they are: "project no longer exists"
// (UnknownProject, not found), kNoAgentConversations, and those of
// orchestrate::conversation_work, each under the orchestrator's kind.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/work/conversation_work.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/host/chat_call.hpp"

namespace qiv::ui {

// The project's orchestrator: from the program's table of orchestrators
// (ChatTurnServices::project_orchestrator) when there is one, else the
// current chat's own when it serves that project; never null (none is
// NotAllowed kNoAgentConversations). A store failure and the table's failure
// pass through. Its error is the orchestrator's, for the
// lower module's interfaces (orchestrate::conversation_work, GroupHost).
[[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, orchestrate::OrchError>
project_conversations_orchestrator(const ChatCall& call, std::string_view project);
// The same as the host's error, of the kind the orchestrator's maps to.
[[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, UiError> agent_conversations_for_project(
    const ChatCall& call, std::string_view project);

// orchestrate::conversation_work over the host's store and the resolver
// above; read outside any orchestrator's state lock.
[[nodiscard]] std::expected<std::optional<orchestrate::ConversationWork>, UiError> host_conversation_work(
    const ChatCall& call, std::string_view conversation);

}  // namespace qiv::ui

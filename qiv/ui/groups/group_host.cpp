/*
 * Finds the orchestrator behind a group member's project: a missing or child project is refused
 * before the callback is asked, so the callback sees only top-level projects.
 */
#include "qiv/ui/groups/group_host.hpp"

#include "qiv/store/projects.hpp"
#include "qiv/ui/host/call_reads.hpp"

namespace qiv::ui {

using orchestrate::OrchError;

std::expected<std::shared_ptr<orchestrate::Orchestrator>, OrchError> HostGroupHost::member_conversations(
    std::string_view project) {
  const auto found = QIV_TRY(orchestrate::orch_store(store::store_project_get(*store_, project)));
  if (!found || found->parent) {
    return std::unexpected(orchestrate::unknown_project_error(project, no_project_here_sentence(project)));
  }
  // An unset callback is treated like one that returned null.
  auto orch = orchestrator_ ? QIV_TRY(orchestrator_(*found)) : nullptr;
  if (!orch) return std::unexpected(orchestrate::orch_refusal(std::string(orchestrate::kNoAgentConversations)));
  return orch;
}

}  // namespace qiv::ui

#include "qiv/ui/host/group_host.hpp"

#include "qiv/store/projects.hpp"

namespace qiv::ui {

std::expected<std::shared_ptr<orchestrate::Orchestrator>, std::string> HostGroupHost::member_conversations(
    std::string_view project) {
  auto found = store::store_project_get(*store_, project);
  if (!found) return std::unexpected(found.error().full_text());
  if (!*found || (*found)->parent) return std::unexpected("there is no project `" + std::string(project) + "` here");
  auto orch = orchestrator_ ? orchestrator_(**found) : nullptr;
  if (!orch) return std::unexpected(orch.error().full_text());
  if (!*orch) return std::unexpected(std::string("this project does not support agent conversations"));
  return std::move(*orch);
}

}  // namespace qiv::ui

// What a member's turn in a group chat needs of the host: the store the
// groups live in, the orchestrator of a member's project, and the page told
// that a group changed ("ext" events, e.g. "qiv:group" {"id"}).
//
//   HostGroupHost host(store, services->project_orchestrator, hub);
//   auto answer = orchestrate::group_member_turn(host, group, member, live, stop);
//
// A project the host does not hold as its own (no record, or one with a
// parent: an agent's or an execution's project) is UnknownProject "there is
// no project `<id>` here"; a project without an orchestrator NotAllowed
// kNoAgentConversations; the orchestrator's own failure passes as it is.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qiv/core/records/project.hpp"
#include "qiv/orchestrate/groups/member_turn.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/ui/host/event_hub.hpp"

namespace qiv::ui {

using ProjectOrchestrator = std::function<std::expected<std::shared_ptr<orchestrate::Orchestrator>, orchestrate::OrchError>(
    const Project& project)>;

class HostGroupHost final : public orchestrate::GroupHost {
 public:
  HostGroupHost(std::shared_ptr<store::Store> store, ProjectOrchestrator orchestrator,
                std::shared_ptr<HostEventHub> hub)
      : store_(std::move(store)), orchestrator_(std::move(orchestrator)), hub_(std::move(hub)) {}

  store::Store& group_store() override { return *store_; }
  [[nodiscard]] std::expected<std::shared_ptr<orchestrate::Orchestrator>, orchestrate::OrchError> member_conversations(
      std::string_view project) override;
  void publish_ext(std::string name, Json payload) override { hub_->publish_ext(std::move(name), std::move(payload)); }

 private:
  const std::shared_ptr<store::Store> store_;
  const ProjectOrchestrator orchestrator_;
  const std::shared_ptr<HostEventHub> hub_;
};

}  // namespace qiv::ui

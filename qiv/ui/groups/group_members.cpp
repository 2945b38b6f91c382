/*
 * Works out which members of a group can answer right now and builds the group's check, summary
 * and release on top of that. Nothing is cached between calls: resolve_live_members reads the
 * agents afresh each time, so a member that was live at one step may be gone at the next.
 * check_group_members and group_summary both go through it, and the summary then strips the result
 * back to project and agent before writing JSON. release_group_agents does not: it takes the
 * stored members as they are, live or not, and reaches their agents through the projects'
 * orchestrators.
 */
#include "qiv/ui/groups/group_members.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "qiv/orchestrate/groups/setup_ops.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/groups/groups_call.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"

namespace qiv::ui {

using orchestrate::LiveMember;
using orchestrate::Member;

HostGroupHost group_host(const GroupsCall& call) {
  // The call's references are the host's own parts: the lambda may outlive
  // the call while the host lives.
  return HostGroupHost(call.store_handle,
                       [call](const Project& project) { return project_conversations_orchestrator(call, project.id); },
                       call.hub);
}

std::vector<LiveMember> resolve_live_members(orchestrate::GroupHost& host, std::span<const Member> members) {
  // Per project, its agents; none when its orchestrator cannot be had.
  std::map<std::string, std::optional<std::vector<orchestrate::AgentRecord>>, std::less<>> agents;
  std::vector<LiveMember> live;
  for (const Member& member : members) {
    // Each project's agents are listed once per call, however many members it has, so all its
    // members are judged against the same list.
    auto it = agents.find(member.project);
    if (it == agents.end()) {
      // Stays empty when the project has no orchestrator to give. The empty entry is kept in the
      // map too, so the next member of that project does not ask again.
      std::optional<std::vector<orchestrate::AgentRecord>> listed;
      if (auto orch = host.member_conversations(member.project)) listed = (*orch)->agents().list();
      it = agents.emplace(member.project, std::move(listed)).first;
    }
    if (!it->second) continue;
    // Terminated agents are skipped inside the search, not after it: an old terminated agent does
    // not hide a live one of the same name further down the list.
    const auto found = std::ranges::find_if(*it->second, [&](const orchestrate::AgentRecord& agent) {
      return agent.name == member.agent && agent.state != orchestrate::AgentState::terminated;
    });
    if (found == it->second->end()) continue;
    live.push_back(LiveMember{.project = member.project,
                              .agent = member.agent,
                              .name = found->spec.title.empty() ? found->name : found->spec.title,
                              .role = found->spec.role});
  }
  return live;
}

std::expected<std::vector<Member>, UiError> check_group_members(orchestrate::GroupHost& host,
                                                                std::span<const Member> members) {
  std::vector<Member> kept;
  for (const Member& member : members) {
    if (std::ranges::find(kept, member) == kept.end()) kept.push_back(member);
  }
  const auto live = resolve_live_members(host, kept);
  // Each kept member yields at most one live entry, so equal sizes mean that none is missing. With
  // ana, ana, bob given, two are kept; if bob is terminated, one is live and 1 != 2 refuses the
  // list. A lone live ana passes the first test and is refused by the second.
  if (live.size() != kept.size() || live.size() < 2) {
    return std::unexpected(ui_refusal("a group needs two or more live agents"));
  }
  return kept;
}

std::expected<void, UiError> release_group_agents(orchestrate::GroupHost& host, std::string_view group,
                                                  std::span<const Member> members) {
  std::map<std::string, std::vector<std::string>, std::less<>> by_project;
  // Gathers the names by project so that each orchestrator gets one leave_group call with all its
  // agents.
  for (const Member& member : members) by_project[member.project].push_back(member.agent);
  for (const auto& [project, names] : by_project) {
    auto orch = host.member_conversations(project);
    if (!orch) continue;
    // What was done for the projects before this one is not undone here when an orchestrator
    // refuses.
    if (auto left = orchestrate::leave_group(**orch, group, names); !left) {
      return std::unexpected(ui_error(std::move(left).error()));
    }
  }
  return {};
}

std::vector<Member> members_of(std::span<const LiveMember> live) {
  std::vector<Member> out;
  out.reserve(live.size());
  for (const auto& member : live) out.push_back(Member{member.project, member.agent});
  return out;
}

Json members_json(std::span<const Member> members) {
  Json out = Json::array();
  for (const auto& member : members) out.push_back(rec::write_value(member));
  return out;
}

std::expected<Json, UiError> group_summary(orchestrate::GroupHost& host, const orchestrate::Group& group) {
  const auto live = resolve_live_members(host, group.members);
  auto messages = orchestrate::store_list_group_messages(host.group_store(), group.id);
  // A failed listing fails the whole summary, while an empty list is no failure and only leaves
  // "last" out.
  if (!messages) return std::unexpected(ui_error(std::move(messages).error()));
  Json summary = Json::object({{"id", group.id},
                               {"name", group.name},
                               {"members", members_json(members_of(live))},
                               {"updated_ms", group.updated_ms}});
  if (!messages->empty()) {
    const auto& last = messages->back();
    // A message without a sender is the person's own, and its "from" is written as null.
    summary["last"] = Json::object(
        {{"from", last.from ? rec::write_value(*last.from) : Json(nullptr)}, {"text", last.text}});
  }
  return summary;
}

}  // namespace qiv::ui

// The host's steps over a group's members: which are live agents, whether a
// list may be stored, taking a group off its agents, the group's summary,
// and the orchestrator of a member's project.
//
//   HostGroupHost groups = group_host(call);
//   auto live = resolve_live_members(groups, group.members);   // never fails
//   auto kept = QIV_TRY(check_group_members(groups, members)); // "a group needs two or more live agents"
//
// A member is live when its project is one of this host's own (no parent)
// with an orchestrator, and that project holds an agent of the member's name
// that is not terminated (the first such agent counts). A live member shows
// the agent's title (else its name) and role.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/groups/group_texts.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/groups/group_host.hpp"

namespace qiv::ui {

struct GroupsCall;  // qiv/ui/groups/groups_call.hpp

// The group host over this host: its store, its projects' orchestrators
// (project_conversations_orchestrator) and its hub.
HostGroupHost group_host(const GroupsCall& call);

// The live ones of the members, in order (a member given twice yields
// twice); a project that cannot be reached has none.
std::vector<orchestrate::LiveMember> resolve_live_members(orchestrate::GroupHost& host,
                                                          std::span<const orchestrate::Member> members);

// Repeats dropped (the first keeps its place); every member live and at least
// two of them, else "a group needs two or more live agents".
[[nodiscard]] std::expected<std::vector<orchestrate::Member>, UiError> check_group_members(
    orchestrate::GroupHost& host, std::span<const orchestrate::Member> members);

// Takes the group out of the `groups` of the members' agents, project by
// project; a project that cannot be reached is passed over, the first
// refusal of an orchestrator ends the call.
[[nodiscard]] std::expected<void, UiError> release_group_agents(orchestrate::GroupHost& host, std::string_view group,
                                                               std::span<const orchestrate::Member> members);

// {"id", "name", "members": the live ones, "updated_ms"} and, when the
// group has messages, "last": {"from", "text"} of its newest.
[[nodiscard]] std::expected<Json, UiError> group_summary(orchestrate::GroupHost& host,
                                                        const orchestrate::Group& group);

// The live members as {project, agent}.
std::vector<orchestrate::Member> members_of(std::span<const orchestrate::LiveMember> live);
// A list of members as a JSON array of {project, agent}.
Json members_json(std::span<const orchestrate::Member> members);

}  // namespace qiv::ui

// The orchestrator operations behind the setup tools (groups.set and
// role.set) and the group chat: the gate that keeps setup tools to the
// person's own request, standing instructions, group membership and the
// creation request of an agent.
//
//   if (!setup_tool_allowed(orch, task, "role.set")) ...;   // refused
//   auto kept = QIV_TRY(set_standing_instructions(orch, agent, text));
//
// Every change of an agent here takes the state lock, changes the record and
// stamps updated_ms, persists the copy after releasing the lock and (but
// for set_creation_request) announces the agent with agent_spawned.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kGroupsSetAction = "groups.set";
inline constexpr std::string_view kRoleSetAction = "role.set";

// Whether a setup tool may run in the task: the task is known, its recorded
// calls are all groups.set or role.set, and fewer than two of them are
// `tool` with an outcome that is success or not yet known (the running call
// is recorded already, so a first call counts one).
bool setup_tool_allowed(Orchestrator& orch, std::string_view task, std::string_view tool);

// The text trimmed becomes the agent's standing instructions (empty clears
// them); answers the stored text. "the role is at most 4000 characters",
// "no agent named `<id>`".
[[nodiscard]] std::expected<std::string, OrchError> set_standing_instructions(Orchestrator& orch,
                                                                             std::string_view agent,
                                                                             std::string_view text);

// Sets the agent's creation_request; an unknown agent changes nothing and no
// event is emitted.
void set_creation_request(Orchestrator& orch, std::string_view agent, std::string text);

// Appends the group to the agent's groups (callers pass only agents without
// it); "no agent named `<id>`".
[[nodiscard]] std::expected<void, OrchError> join_group(Orchestrator& orch, std::string_view agent,
                                                       std::string_view group);

// Takes the group out of each listed agent's groups, in order; unknown agents
// and agents not in the group are passed over; an agent gone meanwhile ends
// the call with "no agent named `<id>`", the rest untouched.
[[nodiscard]] std::expected<void, OrchError> leave_group(Orchestrator& orch, std::string_view group,
                                                        std::span<const std::string> agents);

}  // namespace qiv::orchestrate

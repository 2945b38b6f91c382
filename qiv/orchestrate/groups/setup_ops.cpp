/*
 * Changes agent records on behalf of the setup tools and the group chat, and decides whether a
 * setup call may run. Standing instructions, joining and leaving go through one helper, which
 * applies the change, stamps the time and emits the event only if the agent was found. The
 * creation request bypasses that helper and so is neither stamped here nor announced. The gate
 * only reads the task, so a caller has to ask it before making a change.
 */
#include "qiv/orchestrate/groups/setup_ops.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/events.hpp"

namespace qiv::orchestrate {

namespace {

// Changes the agent under the state lock, stamps and persists it and
// announces it; "no agent named `<id>`" for an unknown agent.
template <typename Change>
std::expected<AgentRecord, OrchError> change_and_announce(Orchestrator& orch, std::string_view agent, Change&& change) {
  // The caller's change and the time stamp run in one callback, so no reader sees the new text
  // with the old time.
  auto changed = orch.agents().change(agent, [&](AgentRecord& record) {
    change(record);
    record.updated_ms = orch.now_ms();
  });
  if (!changed) return std::unexpected(unknown_agent_error(agent));
  // The event is built from the record that the change returned, not from a second lookup that
  // could already show a later change.
  orch.events().emit(ev::AgentSpawned{changed->name, changed->spec.parent, changed->model});
  return std::move(*changed);
}

}  // namespace

bool setup_tool_allowed(Orchestrator& orch, std::string_view task, std::string_view tool) {
  const auto found = orch.tasks().get(task);
  if (!found) return false;
  const auto& calls = found->tool_calls;
  // A failed call does not count, so the agent may try again after a refusal. For example, one
  // failed and one running call count as one and pass; one successful and one running count as two
  // and are refused.
  const auto counted = std::ranges::count_if(calls, [&](const ToolCallRecord& call) {
    return call.action == tool && call.ok.value_or(true);
  });
  if (counted >= 2) return false;
  // This holds for an empty list too, so a known task with no recorded calls is allowed.
  return std::ranges::all_of(calls, [](const ToolCallRecord& call) {
    return call.action == kGroupsSetAction || call.action == kRoleSetAction;
  });
}

std::expected<std::string, OrchError> set_standing_instructions(Orchestrator& orch, std::string_view agent,
                                                                std::string_view text) {
  // Trimming comes before the length check, so surrounding blanks never push a text over the
  // limit, and a text of blanks alone becomes the empty one that clears the role.
  std::string standing(trim_unicode_whitespace(text));
  if (utf8::char_count(standing) > kStandingMaxChars) {
    return std::unexpected(orch_refusal(fmt::format("the role is at most {} characters", kStandingMaxChars)));
  }
  QIV_TRY(change_and_announce(orch, agent, [&](AgentRecord& record) { record.spec.standing = standing; }));
  return standing;
}

void set_creation_request(Orchestrator& orch, std::string_view agent, std::string text) {
  orch.agents().change(agent, [&](AgentRecord& record) { record.creation_request = std::move(text); });
}

std::expected<void, OrchError> join_group(Orchestrator& orch, std::string_view agent, std::string_view group) {
  // Nothing here looks for a duplicate, so joining twice would list the group twice.
  QIV_TRY(change_and_announce(orch, agent, [&](AgentRecord& record) { record.spec.groups.emplace_back(group); }));
  return {};
}

std::expected<void, OrchError> leave_group(Orchestrator& orch, std::string_view group,
                                           std::span<const std::string> agents) {
  for (const auto& id : agents) {
    // Passing over non-members here spares them a new time stamp and an event for a change that
    // did nothing. The null test must come first, as the second test dereferences the record.
    auto agent = orch.agents().get(id);
    if (!agent || std::ranges::find(agent->spec.groups, group) == agent->spec.groups.end()) continue;
    QIV_TRY(change_and_announce(orch, id, [&](AgentRecord& record) { std::erase(record.spec.groups, group); }));
  }
  return {};
}

}  // namespace qiv::orchestrate

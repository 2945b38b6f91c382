// Who answers a message the person posted to a group, and why: the members
// it names after an "@" (mention), else its only live member (single), else
// the members a model names when asked once (router), else the member that
// spoke last if still live or the first live member (fallback). The route is
// never empty.
//
//   auto route = QIV_TRY(route_group_message(host, groups, "g-1", "@ana look", live, stop));
//   route.to;   // [{p1, ana}]
//   route.by;   // RouteReason::mention
//
// The model is asked on the lane "<project>/group-router" of the first live
// member's project, with a system text, one user message and no tools, and
// dropped when `limit` passes first; the lane is closed after the ask has
// returned, once for each time it opened. Every failure on that road gives
// the fallback; routing fails only when the group's messages cannot be
// listed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/groups/group_texts.hpp"
#include "qiv/orchestrate/groups/member_turn.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

enum class RouteReason { mention, single, router, fallback };

// "mention", "single", "router", "fallback".
std::string_view route_reason_name(RouteReason reason);

struct GroupRoute {
  std::vector<orchestrate::Member> to;
  RouteReason by = RouteReason::fallback;
};

// The members named after an "@"; else the only live member; else none.
std::optional<GroupRoute> route_by_mention(std::string_view text, std::span<const orchestrate::LiveMember> live);

// The router's system prompt and user prompt.
std::pair<std::string, std::string> router_prompt(std::span<const orchestrate::LiveMember> live,
                                                  std::span<const orchestrate::GroupMessage> messages);

// The members the model's answer names (router), else the fallback.
GroupRoute route_by_answer(const std::optional<std::string>& answer, std::span<const orchestrate::LiveMember> live,
                           const std::optional<orchestrate::Member>& last_sender);

// Routes the group's newest message, `text` (trimmed, not empty), among
// `live` (not empty).
[[nodiscard]] std::expected<GroupRoute, UiError> route_group_message(
    orchestrate::GroupHost& host, std::string_view group, std::string_view text,
    std::span<const orchestrate::LiveMember> live, std::chrono::milliseconds limit, std::stop_token stop);

}  // namespace qiv::ui

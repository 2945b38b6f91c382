/*
 * Chooses the members that answer a posted message, trying the cheap ways first.
 * route_group_message settles on an "@" name or a single live member without reading the store;
 * only then does it list the messages, note who spoke last and ask a model once. The model's
 * answer is free text, which route_by_answer matches against the live members again. A missing or
 * unusable answer therefore ends in the fallback, not in an error. The caller must pass at least
 * one live member, since both the model's lane and the last fallback take the first one.
 */
#include "qiv/ui/groups/group_router.hpp"

#include <algorithm>

#include "qiv/core/limited_stop.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/groups/group_mentions.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/groups/group_members.hpp"

namespace qiv::ui {

using orchestrate::LiveMember;
using orchestrate::Member;

namespace {

// The names and commas asked for here are what route_by_answer looks for, in the mention mode
// `answer`, where no "@" is needed.
constexpr std::string_view kRouterSystem =
    "You route a message in a group chat to the members who should answer. Answer with the member names only, "
    "separated by commas. Pick one member unless several are needed.";

// Compares the project as well as the agent, because agents of two projects may share a name.
bool same(const LiveMember& live, const Member& member) {
  return live.project == member.project && live.agent == member.agent;
}

std::string clipped(std::string_view text) { return clip_chars(text, orchestrate::kGroupRoleChars, "..."); }

// The model's answer, or none on any failure or when the limit passed.
std::optional<std::string> ask_router(orchestrate::GroupHost& host, std::span<const LiveMember> live,
                                      std::span<const orchestrate::GroupMessage> messages,
                                      std::chrono::milliseconds limit, std::stop_token stop) {
  // The first live member's project lends its models for the ask, so `live` must not be empty.
  auto orch = host.member_conversations(live.front().project);
  if (!orch || !(*orch)->capacity()) return std::nullopt;
  orchestrate::CapacitySource& lanes = *(*orch)->capacity();
  const std::string key = (*orch)->project_id() + "/group-router";
  auto lane = lanes.lane_open(key, std::nullopt, stop);
  if (!lane) return std::nullopt;
  std::optional<std::string> answer;
  // Prefers the fast model and takes the strong one when there is no fast one. With neither, the
  // answer stays empty but the lane is still closed below.
  if (const auto& client = lane->models.fast ? lane->models.fast : lane->models.strong) {
    const auto [system, user] = router_prompt(live, messages);
    const model::ChatMessage asked[] = {model::ChatMessage::with_text(model::ChatRole::user, user)};
    LimitedStop limited(stop, limit);
    auto reply = client->ask(system, asked, {}, limited.token());
    // A reply that comes in after the limit is dropped even if it is complete, and an empty one
    // counts as no answer.
    if (reply && !limited.passed() && !reply->text.empty()) answer = std::move(reply->text);
  }
  // Reached on every path once the lane is open. A return added between lane_open and here would
  // have to close the lane itself.
  lanes.lane_close(key);
  return answer;
}

}  // namespace

std::string_view route_reason_name(RouteReason reason) {
  switch (reason) {
    case RouteReason::mention:
      return "mention";
    case RouteReason::single:
      return "single";
    case RouteReason::router:
      return "router";
    case RouteReason::fallback:
      break;
  }
  return "fallback";
}

// Names are looked at before the count, so "@ana look" to a group whose only live member is ana is
// routed as a mention, not as single.
std::optional<GroupRoute> route_by_mention(std::string_view text, std::span<const LiveMember> live) {
  auto named = orchestrate::group_message_route(text, live, orchestrate::MentionMode::at_sign);
  if (!named.empty()) return GroupRoute{std::move(named), RouteReason::mention};
  if (live.size() == 1) return GroupRoute{{Member{live[0].project, live[0].agent}}, RouteReason::single};
  return std::nullopt;
}

std::pair<std::string, std::string> router_prompt(std::span<const LiveMember> live,
                                                  std::span<const orchestrate::GroupMessage> messages) {
  std::string user = "Members:\n";
  for (const auto& member : live) {
    user += "- " + member.name + ": " + (member.role.empty() ? std::string("no role given") : clipped(member.role)) +
            "\n";
  }
  user += "\nRecent messages:\n";
  // The size is compared before subtracting because it is unsigned: a short history would
  // otherwise wrap round to a huge start index.
  const std::size_t first = messages.size() > orchestrate::kRouterMessages
                                ? messages.size() - orchestrate::kRouterMessages
                                : 0;
  for (const auto& message : messages.subspan(first)) {
    std::string speaker = "Person";
    if (message.from) {
      const auto found = std::ranges::find_if(live, [&](const LiveMember& m) { return same(m, *message.from); });
      // A sender that is no longer live has no title to show here, so its agent name stands in.
      speaker = found != live.end() ? found->name : message.from->agent;
    }
    user += speaker + ": " + clipped(message.text) + "\n";
  }
  user += "\nWho answers the last message?";
  return {std::string(kRouterSystem), std::move(user)};
}

GroupRoute route_by_answer(const std::optional<std::string>& answer, std::span<const LiveMember> live,
                           const std::optional<Member>& last_sender) {
  if (answer) {
    auto named = orchestrate::group_message_route(*answer, live, orchestrate::MentionMode::answer);
    // An answer that names no live member falls through to the fallback, just as a missing answer
    // does.
    if (!named.empty()) return GroupRoute{std::move(named), RouteReason::router};
  }
  // The last sender may have left or been terminated since it spoke. With ana and bob live and
  // cleo the last sender, cleo is passed over and ana, the first live member, answers.
  if (last_sender && std::ranges::any_of(live, [&](const LiveMember& m) { return same(m, *last_sender); })) {
    return GroupRoute{{*last_sender}, RouteReason::fallback};
  }
  return GroupRoute{{Member{live.front().project, live.front().agent}}, RouteReason::fallback};
}

std::expected<GroupRoute, UiError> route_group_message(orchestrate::GroupHost& host, std::string_view group,
                                                       std::string_view text, std::span<const LiveMember> live,
                                                       std::chrono::milliseconds limit, std::stop_token stop) {
  if (auto route = route_by_mention(text, live)) return std::move(*route);
  auto messages = orchestrate::store_list_group_messages(host.group_store(), group);
  if (!messages) return std::unexpected(ui_error(std::move(messages).error()));
  std::optional<Member> last_sender;
  // Walks back from the newest message and skips the person's posts, which have no sender; it
  // stays empty when no member has spoken yet.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (it->from) {
      last_sender = it->from;
      break;
    }
  }
  // A stop during the ask also comes back as no answer, so the caller still gets a fallback route
  // and must look at the stop itself.
  return route_by_answer(ask_router(host, live, *messages, limit, std::move(stop)), live, last_sender);
}

}  // namespace qiv::ui

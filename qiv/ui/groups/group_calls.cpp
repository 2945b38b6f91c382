/*
 * Answers the calls that list, create, change, delete, read and post to agent groups. group_call
 * picks a handler by method name, while group_send_call stands apart because it routes a message
 * and starts a run, and so uses the stop token. Handlers check the parameters first, then work on
 * the store, with a HostGroupHost for whatever concerns the members' agents. Where agents must be
 * let go, that happens before the record is changed or deleted, and the change is published only
 * after the write has succeeded.
 */
#include "qiv/ui/groups/group_calls.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/groups/group_members.hpp"
#include "qiv/ui/groups/group_router.hpp"
#include "qiv/ui/groups/group_run.hpp"
#include "qiv/ui/groups/group_state.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/turn_services.hpp"

namespace qiv::ui {

using orchestrate::Group;
using orchestrate::Member;

namespace {

using Answer = std::expected<Json, UiError>;

// A plain sentence becomes Refused, while an orchestrator error keeps the kind ui_error gives it,
// so a store failure passed to refuse() is still shown as Store.
std::unexpected<UiError> refuse(std::string text) { return std::unexpected(ui_refusal(std::move(text))); }
std::unexpected<UiError> refuse(orchestrate::OrchError error) { return std::unexpected(ui_error(std::move(error))); }

// Checks only the shape of the list. Whatever the reader objected to, the caller gets this one
// sentence; the members themselves are judged later by check_group_members.
std::expected<std::vector<Member>, UiError> read_members_param(const Params& p) {
  auto members = rec::read<std::vector<Member>>(p.value("members"));
  if (!members) return refuse("members is a list of {project, agent}");
  return std::move(*members);
}

// Why a (trimmed) name the person gave a group is refused, if it is: the
// same bound as a group an agent makes, and no control character.
std::optional<std::string> group_name_problem(std::string_view name) {
  // The name arrives trimmed, so one made only of spaces is empty here and is refused.
  if (name.empty()) return "a group needs a name";
  return orchestrate::name_bound_problem(name, "a group's name", orchestrate::kGroupNameChars);
}

// Lets update_group tell a field that was left out, which stays as it is, from one sent empty,
// which is checked and may be refused. Params that are not an object have no keys.
bool has_key(const Json& params, std::string_view key) { return params.is_object() && params.contains(key); }

std::uint64_t now_ms(const GroupsCall& call) { return call.turn_services.clock->unix_ms(); }

Answer list_groups(const GroupsCall& call) {
  auto groups = orchestrate::store_list_groups(call.store);
  if (!groups) return refuse(groups.error());
  HostGroupHost members = group_host(call);
  std::vector<Json> summaries;
  for (const Group& group : *groups) {
    auto summary = group_summary(members, group);
    // One group whose summary fails ends the whole listing with that error; no shortened list is
    // returned.
    if (!summary) return std::unexpected(std::move(summary).error());
    summaries.push_back(std::move(*summary));
  }
  // A stamp that is not an unsigned integer counts as 0, so such a group sorts last.
  const auto stamp = [](const Json& summary) -> std::uint64_t {
    const Json& value = summary["updated_ms"];
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
  };
  // Newest first. The sort is stable, so groups with equal stamps keep the store's order: stamps
  // 5, 9, 5 give 9, then the two fives as they were listed.
  std::ranges::stable_sort(summaries, [&](const Json& a, const Json& b) { return stamp(a) > stamp(b); });
  Json out = Json::array();
  for (auto& summary : summaries) out.push_back(std::move(summary));
  return out;
}

Answer create_group(const GroupsCall& call, const Json& params) {
  const Params p(params);
  const std::string name = p.trimmed_text("name");
  if (auto problem = group_name_problem(name)) return refuse(std::move(*problem));
  auto members = read_members_param(p);
  if (!members) return std::unexpected(std::move(members).error());
  HostGroupHost groups = group_host(call);
  // The list this check returns is what gets stored, not the one the caller sent.
  auto kept = check_group_members(groups, *members);
  if (!kept) return std::unexpected(std::move(kept).error());
  // One clock reading serves the id and both stamps, so a new group has equal created_ms and
  // updated_ms.
  const std::uint64_t t = now_ms(call);
  Group group{.id = orchestrate::new_record_id("g-", t), .name = name, .members = std::move(*kept), .threads = {},
              .cursors = {}, .created_ms = t, .updated_ms = t};
  if (auto put = orchestrate::store_put_group(call.store, group); !put) return refuse(put.error());
  return group_summary(groups, group);
}

// Name and members may be sent separately or together. Both are checked before any agent is
// released, so a refused name or member list leaves the group and its agents as they were.
Answer update_group(const GroupsCall& call, const Json& params) {
  const Params p(params);
  const std::string id = p.trimmed_text("id");
  auto stored = orchestrate::store_get_group(call.store, id);
  if (!stored) return refuse(stored.error());
  std::optional<std::string> name;
  if (has_key(params, "name")) {
    name = p.trimmed_text("name");
    if (auto problem = group_name_problem(*name)) return refuse(std::move(*problem));
  }
  HostGroupHost groups = group_host(call);
  std::optional<std::vector<Member>> members;
  if (has_key(params, "members")) {
    auto read = read_members_param(p);
    if (!read) return std::unexpected(std::move(read).error());
    auto kept = check_group_members(groups, *read);
    if (!kept) return std::unexpected(std::move(kept).error());
    // Old members that are not in the new list: going from A, B to B, C releases only A.
    std::vector<Member> removed;
    for (const Member& old : stored->members) {
      if (std::ranges::find(*kept, old) == kept->end()) removed.push_back(old);
    }
    // Done before the write, so if the release fails the stored group still names these members.
    if (auto released = release_group_agents(groups, id, removed); !released) {
      return std::unexpected(std::move(released).error());
    }
    members = std::move(*kept);
  }
  // When set, the hook runs between the release and the write, a point where the record may have
  // changed since it was read above.
  if (const auto& hook = group_state(call).before_update_write) hook();
  // The edit is made on the Group that group_update hands in, not on the copy read earlier, and
  // touches only the fields the caller sent.
  auto written = orchestrate::group_update(call.store, id, [&](Group& group) {
    if (name) group.name = *name;
    if (members) {
      group.members = *members;
      // threads and cursors are keyed by member key. Without this step the entries of removed
      // members would stay in the record: after A, B becomes B, C, A's entries go and B's remain.
      const auto gone = [&](const auto& entry) {
        return std::ranges::none_of(*members, [&](const Member& m) { return m.key() == entry.first; });
      };
      std::erase_if(group.threads, gone);
      std::erase_if(group.cursors, gone);
    }
    return true;
  });
  if (!written) return refuse(written.error());
  publish_group_changed(call, id);
  return group_summary(groups, *written);
}

// The members a stored group names, read on their own: the whole of a
// record that does not read as a group need not, to let its agents go.
std::vector<Member> members_named(store::Store& store, std::string_view id) {
  // A failed read, a missing record, a value that is not an object and an unreadable member list
  // all give an empty list, so the delete goes on with no agents to release.
  auto value = store::store_record_get(store, orchestrate::kGroupKind, id);
  if (!value || !*value || !(*value)->is_object()) return {};
  auto members = rec::read<std::vector<Member>>((*value)->value("members", Json()));
  return members ? std::move(*members) : std::vector<Member>{};
}

Answer delete_group(const GroupsCall& call, const Json& params) {
  const std::string id = Params(params).trimmed_text("id");
  auto stored = orchestrate::store_get_group(call.store, id);
  // A record that no longer reads is deleted all the same: the list passes
  // over it, and nothing else could ever take it away.
  if (!stored && stored.error().kind != orchestrate::OrchErrorKind::Json) return refuse(stored.error());
  const std::vector<Member> members = stored ? stored->members : members_named(call.store, id);
  HostGroupHost groups = group_host(call);
  // If the release fails the record is kept, so the group can still be found and deleted by a
  // later call.
  if (auto released = release_group_agents(groups, id, members); !released) {
    return std::unexpected(std::move(released).error());
  }
  // By kind and scope in one transaction: a message or a rule-set version
  // that no longer reads goes with its group instead of keeping it alive.
  if (auto deleted = orchestrate::store_delete_group(call.store, id); !deleted) return refuse(deleted.error());
  // Reached only once the delete has succeeded; a failed one returns above and leaves the lock in
  // place.
  forget_group_lock(call, id);
  publish_group_changed(call, id);
  return Json::object();
}

Answer group_messages(const GroupsCall& call, const Json& params) {
  const std::string id = Params(params).trimmed_text("id");
  // Read only to make sure the group exists, so an unknown id is answered with an error and not
  // with an empty list.
  if (auto stored = orchestrate::store_get_group(call.store, id); !stored) return refuse(stored.error());
  auto messages = orchestrate::store_list_group_messages(call.store, id);
  if (!messages) return refuse(messages.error());
  // Skips to the tail of the stored list: with a limit of 200, say, 250 messages start at index
  // 50. The comparison keeps the unsigned subtraction from wrapping when there are fewer.
  const std::size_t first = messages->size() > orchestrate::kGroupMessagesShown
                                ? messages->size() - orchestrate::kGroupMessagesShown
                                : 0;
  Json shown = Json::array();
  for (std::size_t i = first; i < messages->size(); ++i) shown.push_back((*messages)[i].write_json());
  return Json::object({{"messages", std::move(shown)}, {"working", members_json(group_working(call, id))}});
}

}  // namespace

// The stop token is unnamed because none of these handlers takes one. An unknown method returns a
// bare sentence, which CallResult turns into Refused.
CallResult group_call(const GroupsCall& call, std::string_view method, const Json& params, std::stop_token) {
  if (method == "groups") return list_groups(call);
  if (method == "group_create") return create_group(call, params);
  if (method == "group_update") return update_group(call, params);
  if (method == "group_delete") return delete_group(call, params);
  if (method == "group_messages") return group_messages(call, params);
  return std::unexpected("unknown group call `" + std::string(method) + "`");
}

CallResult group_send_call(const GroupsCall& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string id = p.trimmed_text("id");
  const std::string text = p.trimmed_text("text");
  if (text.empty()) return refuse("a message needs text");
  // Counts characters, not bytes, and does so after trimming, so accented letters and surrounding
  // spaces do not use up the limit early.
  if (utf8::char_count(text) > orchestrate::kGroupPostChars) {
    return refuse(fmt::format("a group message is at most {} characters", orchestrate::kGroupPostChars));
  }
  auto stored = orchestrate::store_get_group(call.store, id);
  if (!stored) return refuse(stored.error());
  HostGroupHost groups = group_host(call);
  // Checked before posting, so a group with no live agents gets an error and no message is stored.
  const auto live = resolve_live_members(groups, stored->members);
  if (live.empty()) return refuse("this group has no live agents");
  // Posted before it is routed, so the message stays in the group even when routing fails or is
  // stopped and the call answers with an error.
  auto posted = orchestrate::group_post_message(call.store, id, std::nullopt, text, false, now_ms(call));
  if (!posted) return refuse(posted.error());
  publish_group_changed(call, id);
  auto route = route_group_message(groups, id, text, live, group_state(call).router_limit, std::move(stop));
  if (!route) return std::unexpected(std::move(route).error());
  // Nothing is read back from the run, so the answer names the members the message went to and the
  // reason they were chosen, not their replies.
  start_group_run(call, id, route->to);
  return Json::object({{"message", posted->write_json()},
                       {"to", members_json(route->to)},
                       {"by", std::string(route_reason_name(route->by))}});
}

}  // namespace qiv::ui

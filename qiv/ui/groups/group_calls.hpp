// The six host methods of the agent groups: `groups`, `group_create`,
// `group_update`, `group_delete`, `group_messages` and `group_send`.
//
//   auto answer = group_send_call(call, {"id": "g-…", "text": "@ana hi"}, stop);
//   // {"message": {...}, "to": [{"project":"p1","agent":"ana"}], "by": "mention"}
//
// Params are read leniently (a missing key or another type is the empty
// text) and trimmed of Unicode white space; `members` must read as a list of
// {project, agent}. Refusals: "unknown group call `<method>`", "a group needs
// a name", "members is a list of {project, agent}", "a group needs two or
// more live agents", "a message needs text", "this group has no live
// agents", "there is no group `<id>`", and the store's own texts.
//
// `group_send` answers once the person's message is posted and routed; the
// members answer afterwards in a group run. After `group_update`,
// `group_delete` and the post of `group_send` the pages get "qiv:group"
// {"id"}; `group_create` publishes nothing. Every write of a stored group
// re-reads it in its own guarded transaction, so a member's thread or
// cursor written meanwhile is kept.
#pragma once

#include <stop_token>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/groups/groups_call.hpp"
#include "qiv/ui/host/call_result.hpp"

namespace qiv::ui {

// `groups`, `group_create`, `group_update`, `group_delete` and
// `group_messages`; another name is an unknown group call.
[[nodiscard]] CallResult group_call(const GroupsCall& call, std::string_view method, const Json& params,
                                    std::stop_token stop);
// `group_send`: the members answer in a group run, a task of the host that
// holds it for the run.
[[nodiscard]] CallResult group_send_call(const GroupsCall& call, const Json& params, std::stop_token stop);

}  // namespace qiv::ui

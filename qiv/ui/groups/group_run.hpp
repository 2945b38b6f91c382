// The group run: the members chosen for a message answer one after another,
// each in a turn of its own agent (orchestrate::group_member_turn), an answer
// that names members after an "@" bringing them in behind those waiting, at
// most six answers a run. And the posts that land in a member's group
// session, copied into the group.
//
//   start_group_run(call, "g-1", route.to);              // a tracked host task
//   resume_group_runs(host);                             // as the host opens
//   mirror_session_post(host, session, post);            // the watcher's hook
//
// Runs of one group, and the posts mirrored into it, take the group's run
// lock (FIFO), so they go one after another in the order they asked; runs
// of different groups go side by side. A member that is no longer a live
// member of the group when its turn is due is passed over; a failed turn
// posts a failed message of the member (the first line of the failure, 120
// characters at most, or "no reply") and brings nobody in. Every wait ends
// when the host stops; a stopped run keeps its queue for the next start, and
// the posts still waiting to be mirrored are written as they are.
//
// Mirrored posts go into one queue per group that one worker task drains,
// so a chatty agent does not park a thread per post.
#pragma once

#include <functional>

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/post.hpp"
#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/groups/group_texts.hpp"
#include "qiv/ui/groups/groups_call.hpp"

namespace qiv::ui {

class Host;

// The first line of the failure, trimmed, at most 120 characters; "no reply"
// when nothing is left.
std::string one_line_summary(std::string_view text);

// The live members the answer names after an "@", but its author.
std::vector<orchestrate::Member> group_answer_mentions(std::string_view text,
                                                       std::span<const orchestrate::LiveMember> live,
                                                       const orchestrate::Member& author);

// Starts the run as a tracked task of the host that holds it for the run;
// false after the host closed. The run is kept in the store (kind
// `group_run`, scoped by the group) until it ends: a stop or a crash leaves
// it, with the members still waiting and the answers given, for
// resume_group_runs.
bool start_group_run(const GroupsCall& call, std::string group, std::vector<orchestrate::Member> to);

// Takes up every kept run, oldest first, as the host opens: its members
// answer what they have not read yet. A kept run that does not read is left
// as it is.
void resume_group_runs(const GroupsCall& call);

// A message post (kind `message`) of a session goes, trimmed and not empty,
// into every group whose `threads` hold that session for a current member,
// as that member's message (failed when the post is not ok), each group
// behind its run lock; "qiv:group" follows each stored post.
void mirror_session_post(const std::shared_ptr<Host>& host, const std::string& session, const Post& post);

}  // namespace qiv::ui

// One member's turn in a group chat: the road by which messages posted in a
// group become work for the member agent's orchestrator.
//
//   auto answer = group_member_turn(host, group, member, live, stop);
//   // the answer posted, nothing (nothing unseen, no task made), or the
//   // failure text the group run posts as a failed message of the member
//
// In order: the member's own conversation for the group (opened and recorded
// in the group's `threads` on its first turn), the transcript of what it has
// not seen since its cursor (nothing unseen ends the turn), a task of the
// member agent on that conversation (objective the transcript, context the
// group preface, marked a group turn), the wait for its end, then the trimmed
// answer posted as the member's message, the cursor moved to the newest
// message there was when the transcript was made (so what others posted
// meanwhile is seen next turn), and the page told with "qiv:group" {"id"}.
// Failures: the project's or orchestrator's error texts, "no reply" for a
// blank answer, the task's error or "the task ended <State>".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/groups/group_texts.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// What a member's turn needs of the host that runs the group chat.
class GroupHost {
 public:
  virtual ~GroupHost() = default;
  // Where the groups and their messages are stored.
  virtual store::Store& group_store() = 0;
  // The orchestrator of a project of this host, or why there is none
  // (UnknownProject "there is no project `<id>` here", ...).
  [[nodiscard]] virtual std::expected<std::shared_ptr<Orchestrator>, OrchError> member_conversations(
      std::string_view project) = 0;
  // Tells the pages: an "ext" event with that name and payload.
  virtual void publish_ext(std::string name, Json payload) = 0;
};

// A new conversation of the agent in its own scope; "no agent named `<id>`",
// "agent `<id>` is terminated", "<id> runs on an agent program, one
// conversation", or the store's error.
[[nodiscard]] std::expected<std::string, OrchError> open_agent_conversation(Orchestrator& orch,
                                                                           std::string_view agent);

// Why a member's ended task gave no answer: its error, else "the task ended
// <State>" ("Cancelled", "Failed", ...); "no reply" for a done task whose
// answer is blank. None for a done task with an answer.
std::optional<std::string> group_turn_failure(const TaskRecord& task);

[[nodiscard]] std::expected<std::optional<std::string>, std::string> group_member_turn(
    GroupHost& host, const Group& group, const Member& member, std::span<const LiveMember> live,
    std::stop_token stop = {});

}  // namespace qiv::orchestrate

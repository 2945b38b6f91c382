// The texts a member's turn in a group chat is given: the transcript of what
// it has not seen yet (its objective) and the preface naming the group's
// members (its context).
//
//   group_transcript(live, messages, {"p1", "ana"}, cursor)
//     "Person: can you check the numbers?\nBob: they add up"
//   group_chat_preface(live, {"p1", "ana"})
//     "You are in a group chat with:\n- Ana (you): edits\n- Bob\n\nThe objective holds …"
//
// The transcript takes the messages after the cursor (ids compared byte by
// byte), never the member's own nor failed ones, at most the newest 20, and
// from the newest back as long as the lines (each counted as its characters
// and one more) stay within 6,000 characters; a newest line that alone is
// longer keeps its last 6,000 characters. Lines are "<label>: <text>",
// oldest first, the label "Person" for the person, else the member's name in
// the listing, else the sender's agent name.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "qiv/orchestrate/groups/group_records.hpp"
#include "qiv/orchestrate/limits.hpp"

namespace qiv::orchestrate {

// A member of a group that is a live agent, as the group's texts show it.
struct LiveMember {
  std::string project;
  std::string agent;
  std::string name;  // the agent's title, else its name
  std::string role;  // the agent's role; may be empty
};

std::string group_transcript(std::span<const LiveMember> live, std::span<const GroupMessage> messages,
                             const Member& member, const std::optional<std::string>& cursor);

// "You are in a group chat with:\n", one line per live member ("- <name>
// (you): <role>" for the asked member, the role cut to 300 characters and
// "..."; without a role no colon), then the closing paragraph.
std::string group_chat_preface(std::span<const LiveMember> live, const Member& member);

}  // namespace qiv::orchestrate

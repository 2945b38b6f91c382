// The roster an agent in a group chat is given: who else is in the chat,
// itself marked, and how to reply.
//
//   std::string text = group_roster_text(entries, GroupMember{"p1", "writer"});
//   // "You are in a group chat with:\n- Writer (you): drafts\n- Critic\n\nThe objective ..."
//
// Entries are listed in the order given; a description longer than 300
// characters keeps its first 300 followed by "...", an empty one is left out.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace qiv::orchestrate {

// A member of a group chat: an agent of a project.
struct GroupMember {
  std::string project;
  std::string agent;
  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct RosterEntry {
  GroupMember member;
  std::string display_name;
  std::string description;
};

inline constexpr std::size_t kRosterDescriptionChars = 300;

std::string group_roster_text(std::span<const RosterEntry> entries, const GroupMember& written_for);

}  // namespace qiv::orchestrate

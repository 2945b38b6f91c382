/*
 * Composes the two texts for one member's turn from data the caller passes in, without touching
 * the store. The transcript filters the messages, walks the rest from the newest back within its
 * limits, then reverses them into reading order. Nothing is sorted here, so messages must arrive
 * in rising id order.
 */
#include "qiv/orchestrate/groups/group_texts.hpp"

#include <algorithm>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::orchestrate {

namespace {

// The project counts too: agents of the same name in two projects are different members.
bool same_member(const LiveMember& live, const Member& member) {
  return live.project == member.project && live.agent == member.agent;
}

std::string message_label(std::span<const LiveMember> live, const GroupMessage& message) {
  if (!message.from) return "Person";
  for (const auto& entry : live) {
    if (same_member(entry, *message.from)) return entry.name;
  }
  return message.from->agent;
}

}  // namespace

std::string group_transcript(std::span<const LiveMember> live, std::span<const GroupMessage> messages,
                             const Member& member, const std::optional<std::string>& cursor) {
  std::vector<const GroupMessage*> unseen;
  for (const auto& message : messages) {
    if (cursor && !(message.id > *cursor)) continue;
    if (message.from && *message.from == member) continue;
    if (message.failed) continue;
    unseen.push_back(&message);
  }
  // With 25 unseen messages this is 5, so the walk covers indexes 24 down to 5.
  const std::size_t first = unseen.size() > kTranscriptMessages ? unseen.size() - kTranscriptMessages : 0;
  std::vector<std::string> kept;  // newest first
  std::size_t total = 0;
  for (std::size_t i = unseen.size(); i > first; --i) {
    const GroupMessage& message = *unseen[i - 1];
    std::string line = message_label(live, message) + ": " + message.text;
    // The extra one pays for the line feed.
    const std::size_t cost = utf8::char_count(line) + 1;
    if (total + cost <= kTranscriptChars) {
      total += cost;
      kept.push_back(std::move(line));
      continue;
    }
    // Only the newest line is ever cut. An older one that does not fit ends the walk, so no
    // shorter, earlier message appears across a gap.
    if (kept.empty()) kept.emplace_back(last_chars(line, kTranscriptChars));
    break;
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

std::string group_chat_preface(std::span<const LiveMember> live, const Member& member) {
  std::string out = "You are in a group chat with:\n";
  for (const auto& entry : live) {
    out += "- " + entry.name;
    if (same_member(entry, member)) out += " (you)";
    if (!entry.role.empty()) out += ": " + clip_chars(entry.role, kGroupRoleChars, "...");
    out += '\n';
  }
  out +=
      "\nThe objective holds the messages you have not seen yet. Reply to the group only. To bring another member "
      "in, write @Name.";
  return out;
}

}  // namespace qiv::orchestrate

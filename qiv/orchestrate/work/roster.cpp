/*
 * Builds the roster text: a heading, one line for each entry, then fixed instructions on replying.
 * Long descriptions are shortened by cut_description.
 */
#include "qiv/orchestrate/work/roster.hpp"

#include "qiv/core/utf8.hpp"

namespace qiv::orchestrate {
namespace {

// The description cut by characters, never inside a UTF-8 sequence.
std::string cut_description(const std::string& text) {
  if (utf8::char_count(text) <= kRosterDescriptionChars) return text;
  std::size_t chars = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    // Continuation bytes have the form 10xxxxxx, so any other byte starts a character. The loop
    // stops on the first byte of character 301, which leaves end just behind a whole character.
    const bool lead = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (lead && chars++ == kRosterDescriptionChars) break;
  }
  return text.substr(0, end) + "...";
}

}  // namespace

std::string group_roster_text(std::span<const RosterEntry> entries, const GroupMember& written_for) {
  std::string out = "You are in a group chat with:\n";
  for (const auto& entry : entries) {
    out += "- " + entry.display_name;
    // Compares project and agent, so a namesake from another project is not marked.
    if (entry.member == written_for) out += " (you)";
    if (!entry.description.empty()) out += ": " + cut_description(entry.description);
    out += "\n";
  }
  out += "\nThe objective holds the messages you have not seen yet. Reply to the group only. To bring another member in, "
         "write @Name.";
  return out;
}

}  // namespace qiv::orchestrate

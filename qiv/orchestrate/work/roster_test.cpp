/*
 * Checks the roster text word for word, and the shortening of descriptions at the limit of 300
 * characters.
 */
#include "qiv/orchestrate/work/roster.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kClosing =
    "\nThe objective holds the messages you have not seen yet. Reply to the group only. To bring another member in, "
    "write @Name.";

// Writer of p2 shares the agent name but not the project, so only the first entry is marked. The
// empty description of Critic leaves out the colon as well.
TEST(GroupRosterText, ListsTheMembersInOrderAndMarksTheOneItIsWrittenFor) {
  const std::vector<RosterEntry> entries = {
      {{"p1", "writer"}, "Writer", "drafts the notes"},
      {{"p1", "critic"}, "Critic", ""},
      {{"p2", "writer"}, "Writer of p2", "same agent name, other project"},
  };
  EXPECT_EQ(group_roster_text(entries, {"p1", "writer"}),
            "You are in a group chat with:\n"
            "- Writer (you): drafts the notes\n"
            "- Critic\n"
            "- Writer of p2: same agent name, other project\n" +
                std::string(kClosing));
  // Without entries the heading and the closing text still appear.
  EXPECT_EQ(group_roster_text({}, {"p1", "writer"}), "You are in a group chat with:\n" + std::string(kClosing));
}

TEST(GroupRosterText, ALongDescriptionKeepsItsFirst300Characters) {
  const std::string exact(300, 'd');
  // The text has 303 bytes. The first é fills bytes 299 and 300, so a cut at 300 bytes would split
  // it; the right cut comes after 301.
  const std::string wide = std::string(299, 'x') + "éé";  // 301 characters, the last two of two bytes
  const std::vector<RosterEntry> entries = {{{"p", "a"}, "A", exact}, {{"p", "b"}, "B", wide}};
  const std::string text = group_roster_text(entries, {"p", "z"});
  EXPECT_NE(text.find("- A: " + exact + "\n"), std::string::npos) << "300 characters stay whole";
  EXPECT_NE(text.find("- B: " + std::string(299, 'x') + "é...\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qiv::orchestrate

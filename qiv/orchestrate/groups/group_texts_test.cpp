// The transcript and the preface of a member's turn in a group chat.
#include "qiv/orchestrate/groups/group_texts.hpp"

#include <gtest/gtest.h>

namespace qiv::orchestrate {
namespace {

const Member kAna{"p1", "ana"};
// Bob has no role, which exercises the preface line without a colon. The titles differ from the
// agent names in letter case, so an expected text shows which of the two was used.
const std::vector<LiveMember> kTextMembers{{"p1", "ana", "Ana", "edits"}, {"p1", "bob", "Bob", ""}};

GroupMessage message(std::string id, std::optional<Member> from, std::string text, bool failed = false) {
  return GroupMessage{.id = std::move(id), .group = "g-1", .from = std::move(from), .text = std::move(text),
                      .at_ms = 1, .failed = failed};
}

// Padded to two digits so that the ids sort as text in number order: "m-02" comes before "m-10".
std::string numbered(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "m-%02d", i);
  return id;
}

TEST(GroupTranscript, WhatAMemberHasNotSeen) {
  // Not among the listed members, so the label has to fall back to the agent name.
  const Member gone{"p1", "cleo"};
  struct Case {
    const char* what;
    std::vector<GroupMessage> messages;
    std::optional<std::string> cursor;
    std::string expected;
  };
  std::vector<GroupMessage> many;
  std::string last_twenty;
  for (int i = 1; i <= 25; ++i) {
    many.push_back(message(numbered(i), std::nullopt, "n" + std::to_string(i)));
    // Of 25 messages the newest twenty are 6 to 25, joined by line feeds with none in front of the
    // first.
    if (i > 5) last_twenty += (last_twenty.empty() ? "" : "\n") + std::string("Person: n") + std::to_string(i);
  }
  // With "Bob: " in front the line has 7,005 characters, so dropping the first 1,005 removes the
  // label and every `a` and leaves exactly the 6,000 `b`s.
  const std::string long_text = std::string(1000, 'a') + std::string(6000, 'b');
  const Case cases[] = {
      {"labels: the person, a listed member, a departed one by agent name",
       {message("m-1", std::nullopt, "hi"), message("m-2", Member{"p1", "bob"}, "yes"), message("m-3", gone, "bye")},
       std::nullopt,
       "Person: hi\nBob: yes\ncleo: bye"},
      {"own and failed messages are left out",
       {message("m-1", kAna, "mine"), message("m-2", Member{"p1", "bob"}, "oops", true), message("m-3", std::nullopt, "ok")},
       std::nullopt,
       "Person: ok"},
      {"only what follows the cursor", {message("m-1", std::nullopt, "old"), message("m-2", std::nullopt, "new")},
       "m-1", "Person: new"},
      {"a cursor at the newest gives nothing", {message("m-1", std::nullopt, "old"), message("m-2", std::nullopt, "new")},
       "m-2", ""},
      {"the newest 20 of 25", many, std::nullopt, last_twenty},
      {"a 7,000-character message keeps its last 6,000", {message("m-1", Member{"p1", "bob"}, long_text)},
       std::nullopt, ("Bob: " + long_text).substr(7005 - 6000)},
      {"3,000 and 3,000 keep one line",
       {message("m-1", std::nullopt, std::string(2992, 'x')), message("m-2", std::nullopt, std::string(2992, 'y'))},
       std::nullopt, "Person: " + std::string(2992, 'y')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_transcript(kTextMembers, c.messages, kAna, c.cursor), c.expected) << c.what;
  }
  // Two lines of 3,000 characters each cost 6,002 together: one is left out.
  const std::vector<GroupMessage> pair{message("m-1", std::nullopt, std::string(2992, 'x')),
                                       message("m-2", std::nullopt, std::string(2992, 'y'))};
  // A size of 3,000 means the older line was dropped whole; had it been trimmed to fill the room
  // left, the text would be longer.
  EXPECT_EQ(group_transcript(kTextMembers, pair, kAna, std::nullopt).size(), 3000u);
  const std::vector<GroupMessage> alone{message("m-1", Member{"p1", "bob"}, "hi")};
  // With nobody listed, the label is the agent name "bob" and not the title "Bob".
  EXPECT_EQ(group_transcript({}, alone, kAna, std::nullopt), "bob: hi");
}

TEST(GroupPreface, NamesTheMembersAndMarksTheAskedOne) {
  std::vector<LiveMember> live = kTextMembers;
  // One character over the limit, so the role loses its last character and gains the dots.
  live.push_back({"p2", "dan", "Dan", std::string(301, 'd')});
  EXPECT_EQ(group_chat_preface(live, kAna),
            "You are in a group chat with:\n- Ana (you): edits\n- Bob\n- Dan: " + std::string(300, 'd') +
                "...\n\nThe objective holds the messages you have not seen yet. Reply to the group only. To bring "
                "another member in, write @Name.");
}

// Starts with a line feed: together with the one ending the last member line it makes the blank
// line before the closing paragraph.
constexpr std::string_view kClosing =
    "\nThe objective holds the messages you have not seen yet. Reply to the group only. To bring another member in, "
    "write @Name.";

TEST(GroupPreface, ListsTheMembersInOrderAndMarksTheOneItIsWrittenFor) {
  // Two entries share the agent name "writer", and only the one in project p1 may be marked as the
  // asked member.
  const std::vector<LiveMember> entries = {
      {"p1", "writer", "Writer", "drafts the notes"},
      {"p1", "critic", "Critic", ""},
      {"p2", "writer", "Writer of p2", "same agent name, other project"},
  };
  EXPECT_EQ(group_chat_preface(entries, {"p1", "writer"}),
            "You are in a group chat with:\n"
            "- Writer (you): drafts the notes\n"
            "- Critic\n"
            "- Writer of p2: same agent name, other project\n" +
                std::string(kClosing));
  // An empty listing still gives the heading and the closing paragraph.
  EXPECT_EQ(group_chat_preface({}, {"p1", "writer"}), "You are in a group chat with:\n" + std::string(kClosing));
}

TEST(GroupPreface, ALongDescriptionKeepsItsFirst300Characters) {
  const std::string exact(300, 'd');
  // Cutting at 300 characters keeps the first "é" whole, which ends at byte 301; a cut at 300
  // bytes would split it.
  const std::string wide = std::string(299, 'x') + "éé";  // 301 characters, the last two of two bytes
  const std::vector<LiveMember> entries = {{"p", "a", "A", exact}, {"p", "b", "B", wide}};
  // The asked member is not in the listing, so no line carries "(you)" and the searches below can
  // expect the colon right after the name.
  const std::string text = group_chat_preface(entries, {"p", "z"});
  EXPECT_NE(text.find("- A: " + exact + "\n"), std::string::npos) << "300 characters stay whole";
  EXPECT_NE(text.find("- B: " + std::string(299, 'x') + "é...\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qiv::orchestrate

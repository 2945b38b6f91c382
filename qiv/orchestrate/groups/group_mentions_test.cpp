// The members a text names, with the at sign and without.
#include "qiv/orchestrate/groups/group_mentions.hpp"

#include <gtest/gtest.h>

namespace qiv::orchestrate {
namespace {

const Member kBob{"p1", "bob"};
const Member kAnn{"p1", "ann"};
const Member kAnna{"p2", "anna"};
const Member kIla{"p2", "ila"};
const std::vector<LiveMember> kLive{{"p1", "bob", "Bob Smith", ""},
                                    {"p1", "ann", "", ""},
                                    {"p2", "anna", "Anna", ""},
                                    {"p2", "ila", "\u0130la", ""}};

TEST(GroupMentions, NamesInATextInTheOrderFirstNamed) {
  struct Case {
    const char* text;
    MentionMode mode;
    std::vector<Member> named;
  };
  const Case cases[] = {
      {"@Bob, please check", MentionMode::at_sign, {kBob}},
      {"@BOB", MentionMode::at_sign, {kBob}},
      {"@bob smith said", MentionMode::at_sign, {kBob}},
      {"@bob and @Bob Smith", MentionMode::at_sign, {kBob}},
      {"@bobby @bob-x @bob_x x@bob", MentionMode::at_sign, {}},
      {"x-@bob", MentionMode::at_sign, {kBob}},
      {"(@bob)", MentionMode::at_sign, {kBob}},
      {"@anna", MentionMode::at_sign, {kAnna}},
      {"@ann @bob @ann", MentionMode::at_sign, {kAnn, kBob}},
      {"@", MentionMode::at_sign, {}},
      {"ann and bob", MentionMode::at_sign, {}},
      {"ann and bob", MentionMode::answer, {kAnn, kBob}},
      {"bobann _bob", MentionMode::answer, {}},
      {"bob.", MentionMode::answer, {kBob}},
      {"Anna, Bob Smith", MentionMode::answer, {kAnna, kBob}},
      {"\u00e9bob", MentionMode::answer, {}},  // a letter beyond ASCII is a letter
      {"@\u0130la", MentionMode::at_sign, {kIla}},
      {"@ila", MentionMode::at_sign, {kIla}},  // the agent's own name
      {"@Ila", MentionMode::at_sign, {kIla}},
  };
  for (const auto& c : cases) EXPECT_EQ(group_message_route(c.text, kLive, c.mode), c.named) << c.text;
  // A capital I with a dot above lower-cases to two characters: neither a
  // plain "i" nor the two characters spelt out stand for it.
  const std::vector<LiveMember> dotted{{"p3", "x1", "\u0130", ""}};
  EXPECT_TRUE(group_message_route("@i", dotted, MentionMode::at_sign).empty());
  EXPECT_TRUE(group_message_route("@i\u0307", dotted, MentionMode::at_sign).empty());
  EXPECT_EQ(group_message_route("@\u0130", dotted, MentionMode::at_sign), (std::vector<Member>{{"p3", "x1"}}));
}

// Where one member's name begins another's, the longer name that fits wins,
// whichever member comes first; on equal length the earlier member does.
TEST(GroupMentions, TheLongestNameThatFitsWins) {
  // As "<project>/<agent>", so that a failure names the members.
  const auto routed = [](const char* text, const std::vector<LiveMember>& live, MentionMode mode) {
    std::vector<std::string> keys;
    for (const Member& member : group_message_route(text, live, mode)) keys.push_back(member.key());
    return keys;
  };
  using Keys = std::vector<std::string>;
  const LiveMember bob{"p1", "b1", "Bob", ""};
  const LiveMember smith{"p2", "b2", "Bob Smith", ""};
  for (const auto& live : {std::vector<LiveMember>{bob, smith}, std::vector<LiveMember>{smith, bob}}) {
    for (const MentionMode mode : {MentionMode::at_sign, MentionMode::answer}) {
      const char* text = mode == MentionMode::at_sign ? "@Bob Smith, and @bob" : "Bob Smith, and bob";
      EXPECT_EQ(routed(text, live, mode), (Keys{"p2/b2", "p1/b1"})) << text << " (" << live[0].name << " first)";
    }
  }
  const std::vector<LiveMember> twins{{"p1", "b1", "Bob", ""}, {"p2", "b2", "Bob", ""}};
  EXPECT_EQ(routed("@bob", twins, MentionMode::at_sign), Keys{"p1/b1"});
}

}  // namespace
}  // namespace qiv::orchestrate

// The pure rules a turn starts with: whether the request is trivial, and the
// steps read from a plan reply.
#include <gtest/gtest.h>

#include "qiv/runtime/harness/turn_state.hpp"

namespace qiv::runtime::harness::detail {
namespace {

TEST(TurnIsTrivial, ShortRequestsWithoutAMarker) {
  struct Case {
    std::string_view label;
    std::string text;
    std::vector<std::string> markers;
    bool trivial;
  };
  const std::string fourteen = "a b c d e f g h i j k l m n";
  const std::vector<Case> cases{
      {"fourteen words", fourteen, {}, true},
      {"fifteen words", fourteen + " o", {}, false},
      {"any white space separates", "a\u00A0b\u3000c\td", {}, true},
      {"ASCII capitals are lowered", "Open SECRET.txt", {"secret"}, false},
      // Only A to Z are lowered: an accented capital stays as written.
      {"other capitals stay", "\u00DCber alles", {"\u00FCber"}, true},
      {"a marker matches unchanged", "open Secret", {"Secret"}, true},
      {"the empty marker is everywhere", "hello", {""}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(turn_is_trivial(c.text, c.markers), c.trivial) << c.label;
}

TEST(PlanSteps, LinesOfAPlanReply) {
  struct Case {
    std::string_view reply;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases{
      {"1. Read the configuration file", {"Read the configuration file"}},
      {"  - [ ] check the logs", {"[ ] check the logs"}},
      {"\u2022 2) Compare both results", {"Compare both results"}},
      {"**Step 3**: write the summary", {"Step 3**: write the summary"}},
      {"3. Fix", {}},
      {"1. - deploy it", {"- deploy it"}},
      {"\n---\n", {}},
      // The length rule counts bytes: four ASCII characters, or three with
      // one of two bytes.
      {"abcd\nab\u00E9\nabc", {"abcd", "ab\u00E9"}},
      {"one step\r\ntwo step\r\n", {"one step", "two step"}},
      {"1. s1 a\n2. s2 a\n3. s3 a\n4. s4 a\n5. s5 a\n6. s6 a\n7. s7 a", {"s1 a", "s2 a", "s3 a", "s4 a", "s5 a", "s6 a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_steps_from_reply(c.reply), c.steps) << c.reply;
}

}  // namespace
}  // namespace qiv::runtime::harness::detail

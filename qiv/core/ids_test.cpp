/*
 * Checks the 12-byte and 8-byte short forms and the split of an action name, each against a table
 * of inputs and expected results.
 */
#include "qiv/core/ids.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(IdsShortForm, CutsByBytesAndKeepsShortIdsWhole) {
  struct Case {
    std::string id;
    std::string short12;
    std::string short8;
  };
  // In the first multi-byte case the character fills bytes 11 and 12, so a cut at 12 would land on
  // its second byte and moves back to 11. The last case has a four-byte character at bytes 5..8:
  // the cut at 8 walks back three steps to 5, the longest walk short_form allows.
  const std::vector<Case> cases = {
      {"0123456789abcdef", "0123456789ab", "01234567"},
      {"abc", "abc", "abc"},
      {"", "", ""},
      {"0123456789ab", "0123456789ab", "01234567"},
      {"01234567", "01234567", "01234567"},
      {"0123456789abc", "0123456789ab", "01234567"},
      // A cut inside a multi-byte character backs off to its first byte.
      {"aaaaaaaaaaa\xc3\xa9", "aaaaaaaaaaa", "aaaaaaaa"},
      {"aaaaaaaaaa\xc3\xa9xyz", "aaaaaaaaaa\xc3\xa9", "aaaaaaaa"},
      {"1234567\xf0\x9f\x98\x80", "1234567\xf0\x9f\x98\x80", "1234567"},
      {"123456\xf0\x9f\x98\x80zz", "123456\xf0\x9f\x98\x80zz", "123456"},
      {"12345\xf0\x9f\x98\x80xyzabc", "12345\xf0\x9f\x98\x80xyz", "12345"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_short12(c.id), c.short12) << c.id;
    EXPECT_EQ(id_short8(c.id), c.short8) << c.id;
  }
}

TEST(IdsActionNamespace, FirstWordBeforeTheFirstDot) {
  struct Case {
    const char* name;
    const char* ns;
  };
  const std::vector<Case> cases = {
      {"files.read", "files"}, {"agents.create.now", "agents"}, {"shell", "shell"},
      {".hidden", ""},         {"", ""},                        {"trailing.", "trailing"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_name_split_namespace(c.name), c.ns) << c.name;
}

}  // namespace
}  // namespace qiv

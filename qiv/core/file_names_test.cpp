/*
 * Runs windows_name_problem over names that break each rule and names that narrowly miss one,
 * comparing the exact message or its absence.
 */
#include "qiv/core/file_names.hpp"

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(FileNamesTest, TheFirstRuleBrokenAnswers) {
  const std::string hold = "names cannot hold < > : \" / \\ | ? * or control characters";
  struct Case {
    std::string name;
    std::optional<std::string> expect;
  };
  // The near misses matter as much as the failures: COM0 lies outside COM1..COM9, "console" merely
  // begins with CON, and the two-byte character in "café.md" is U+00E9, just above the controls
  // that end at U+009F.
  const std::vector<Case> cases = {
      {"", "a name is needed"},
      {".", "a name is needed"},
      {"..", "a name is needed"},
      {"a:b", hold},
      {"tab\there", hold},
      {std::string("c1\xC2\x85"), hold},  // U+0085
      {"q?.txt", hold},
      {"a ", "names cannot end with a dot or a space"},
      {"report.", "names cannot end with a dot or a space"},
      {"aux.txt", "that name is reserved by Windows"},
      {"Com1", "that name is reserved by Windows"},
      {"lpt9.log", "that name is reserved by Windows"},
      {"CONOUT$", "that name is reserved by Windows"},
      {"COM0", std::nullopt},
      {"con .txt", std::nullopt},
      {"console", std::nullopt},
      {"café.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_name_problem(c.name), c.expect) << c.name;
}

}  // namespace
}  // namespace qiv

/*
 * Tests the catalogue lookup, the PATH search and the check that joins them, with a made-up
 * catalogue and files in temporary folders. The shell's environment comes from a lambda that
 * returns a fixed PATH, so the results do not depend on the programs of the machine.
 */
#include "qiv/proc/catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::proc {
namespace {

// The word "node" fits the first and the third entry, so the lookups below also show that the
// earlier one wins.
InstallCatalogue sample() {
  return InstallCatalogue({
      {"node", "Node.js", "run JavaScript", {"node", "npm"}, {{"brew install node", "brew"}, {"get-node", std::nullopt}}},
      {"yt-dlp", "yt-dlp", "download videos", {"yt-dlp"}, {}},
      {"second-node", "Other", "also node", {"node"}, {}},
  });
}

TEST(InstallCatalogue, FindsByIdLabelWordOrProgram) {
  const auto catalogue = sample();
  struct Case {
    std::string need;
    const char* id;  // null: none
  };
  // "yt" finds nothing because "-" belongs to a word and a word has to equal "yt-dlp" in full;
  // "node" with an accented letter after it is one longer word for the same reason.
  const Case cases[] = {
      {"  NODE.JS ", "node"}, {"please install node", "node"}, {"yt-dlp", "yt-dlp"}, {"npm", "node"},
      {"no", nullptr}, {"", nullptr}, {"   ", nullptr}, {"yt", nullptr},
      // Punctuation beyond ASCII separates words as a blank does; letters of
      // any script do not.
      {"install \u00abnode\u00bb", "node"}, {"node\u3002", "node"}, {"\u00bfnode?", "node"}, {"node\u00e9", nullptr},
  };
  for (const auto& c : cases) {
    const auto* found = catalogue.find(c.need);
    if (c.id == nullptr) {
      EXPECT_EQ(found, nullptr) << c.need;
    } else {
      ASSERT_NE(found, nullptr) << c.need;
      EXPECT_EQ(found->id, c.id) << c.need;
    }
  }
  EXPECT_EQ(catalogue.find_by_program("/usr/local/bin/node")->id, "node");
  EXPECT_EQ(catalogue.find_by_program("tool"), nullptr);
}

TEST(FindProgram, PathOfTheEnvironmentAndNamesWithSlash) {
  qiv::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin" / "dir-tool");
  std::ofstream(dir.path() / "bin" / "tool") << "not executable";
  std::filesystem::create_directories(dir.path() / ".local/bin");
  std::ofstream(dir.path() / ".local/bin/tool") << "x";
  const Environment env = {{"PATH", "/nowhere:" + (dir.path() / "bin").string()}};
  EXPECT_EQ(find_program("tool", env, dir.path()), dir.path() / "bin" / "tool");
  // A folder named like the program is not a file, so it does not count.
  EXPECT_EQ(find_program("dir-tool", env, dir.path()), std::nullopt);
  // The name has a "/", so it is taken against the base and the missing PATH does not matter.
  EXPECT_EQ(find_program(".local/bin/tool", {}, dir.path()), dir.path() / ".local/bin/tool");
  EXPECT_EQ(find_program("tool", {{"HOME", "/"}}, dir.path()), std::nullopt);
}

TEST(CheckProgram, InstalledAndTheFirstUsableMethodAreIndependent) {
  qiv::testing::TempDir dir;
  // PATH is this one folder: the plain file in it counts as node although it is not executable,
  // and brew is not there.
  std::ofstream(dir.path() / "node") << "x";
  auto shell = std::make_shared<ShellEnvironment>(
      "/bin/sh", [path = dir.path().string()](const std::filesystem::path&, std::chrono::milliseconds) {
        return std::optional<Environment>(Environment{{"PATH", path}});
      });
  const auto check = check_program(sample(), *shell, "node", {});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->installed);
  EXPECT_EQ(check->command, "get-node");  // brew is missing, the second method needs nothing
  EXPECT_FALSE(check_program(sample(), *shell, "unknown", {}));
}

}  // namespace
}  // namespace qiv::proc

/*
 * Checks the order of the folders against made-up variables, and the search against a tree of
 * files in a temporary folder. Both tests pass their variables through lookup, so the PATH and
 * home of the machine they run on play no part.
 */
#include "qiv/os/program_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::os {
namespace {

namespace fs = std::filesystem;

// The stream is closed at the end of its statement, and the mode is then set by chmod, which the
// umask does not touch.
void make_file(const fs::path& path, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

EnvLookup lookup(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the returned function owns it and outlives the call.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProgramSearch, FoldersComeInOrderPathThenTheCallersThenTheWellKnownOnes) {
  // The empty entry in "/a::/b" leaves no folder behind. NPM_CONFIG_PREFIX is set, so no .npmrc is
  // looked for below /home/p.
  const auto folders = program_search_folders(
      {"/extra"}, lookup({{"PATH", "/a::/b"}, {"HOME", "/home/p"}, {"NVM_BIN", "/nvm/bin"}, {"NPM_CONFIG_PREFIX", "/npm"}}));
  const std::vector<fs::path> expected{"/a",
                                       "/b",
                                       "/extra",
                                       "/home/p/.local/bin",
                                       "/home/p/.bun/bin",
                                       "/home/p/.cargo/bin",
                                       "/home/p/.volta/bin",
                                       "/nvm/bin",
                                       "/npm/bin"};
  EXPECT_EQ(folders, expected);
}

TEST(ProgramSearch, FindsTheFirstExecutableFileAlongTheFolders) {
  qiv::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path home = root / "home";
  make_file(root / "path/both", true);
  make_file(home / ".cargo/bin/both", true);
  make_file(home / ".cargo/bin/cargo-only", true);
  make_file(root / "path/plain", false);
  make_file(root / "extra/plain", true);
  make_file(root / "npm/lib/node_modules/pkg/cli.js", true);
  fs::create_directories(root / "npm/bin");
  fs::create_symlink(root / "npm/lib/node_modules/pkg/cli.js", root / "npm/bin/linked");
  fs::create_directories(root / "path/folder");
  fs::create_directories(home);
  // The first line has another key and is passed over. The second gives "~/../npm", which becomes
  // home + "/../npm", the same folder as root / "npm".
  std::ofstream(home / ".npmrc") << "color=false\nprefix = ~/../npm\n";

  const auto env = lookup({{"PATH", (root / "path").string()}, {"HOME", home.string()}});
  struct Case {
    const char* name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"both", root / "path/both"},                       // PATH wins over a well-known folder
      {"cargo-only", home / ".cargo/bin/cargo-only"},     // found off PATH
      {"plain", root / "extra/plain"},                    // a file that is not executable does not count
      {"linked", home / "../npm/bin/linked"},             // npm's link to the script, from .npmrc's prefix
      {"folder", std::nullopt},                           // a folder is no program
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Paths compare by their text, not by the file they name, so the expected path for "linked"
    // has to keep its "..".
    EXPECT_EQ(find_program_with_folders(c.name, {root / "extra"}, env), c.found) << c.name;
  }
  // A name with a slash is used as given and never searched.
  EXPECT_EQ(find_program_with_folders((root / "path/both").string(), {}, env), root / "path/both");
  // Tried against the current folder only, where no bin/both is expected.
  EXPECT_EQ(find_program_with_folders("bin/both", {}, env), std::nullopt);
}

}  // namespace
}  // namespace qiv::os

#include "qiv/model/backends/cli_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::model {
namespace {

using testing::TempDir;

std::filesystem::path program(const TempDir& dir, std::string_view relative) {
  auto path = dir.write(relative, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each user folder a tool installer uses is searched after PATH, in order.
TEST(CliToolLocate, SearchesTheUserToolFoldersAfterPath) {
  struct Case {
    std::string installed;  // under the home
    std::string npmrc;      // the home's .npmrc, when not empty
    std::string npm_variable;
  };
  const Case cases[] = {
      {".claude/local/claude", "", ""}, {".local/bin/claude", "", ""},
      {".bun/bin/claude", "", ""},      {".cargo/bin/claude", "", ""},
      {"npm-global/bin/claude", "prefix = ~/npm-global\n", ""},
      {"from-variable/bin/claude", "prefix=~/elsewhere\n", "from-variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    TempDir home;
    const auto expected = program(home, c.installed);
    if (!c.npmrc.empty()) home.write(".npmrc", "; comment\ncolor=false\n" + c.npmrc);
    MapEnvironment env{{"PATH", (home / "empty").string()}, {"HOME", home.path().string()}};
    if (!c.npm_variable.empty()) env.set("NPM_CONFIG_PREFIX", (home / c.npm_variable).string());
    EXPECT_EQ(cli_tool_locate(CliTool::claude, env), expected);
    EXPECT_EQ(cli_tool_locate(CliTool::codex, env), std::nullopt);
  }
}

TEST(CliToolLocate, PathWinsOverTheUserFolders) {
  TempDir home;
  program(home, ".cargo/bin/codex");
  const auto on_path = program(home, "path/codex");
  const MapEnvironment env{{"PATH", (home / "path").string()}, {"HOME", home.path().string()}};
  EXPECT_EQ(cli_tool_locate(CliTool::codex, env), on_path);
}

}  // namespace
}  // namespace qiv::model

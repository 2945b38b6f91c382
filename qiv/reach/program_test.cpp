#include "qiv/reach/program.hpp"

#include <gtest/gtest.h>

#include "qiv/reach/stand_in_test_support.hpp"

namespace qiv::reach {
namespace {

TEST(RemoteProgramTest, TheNameAndTheEnvironmentMustFitARemoteShell) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string refusal;
  };
  const Case cases[] = {
      {std::string(40, 'a'), {{"_a1", "with blanks = and more"}}, ""},
      {std::string(41, 'a'), {}, "`" + std::string(41, 'a') + "` cannot be a program's name there"},
      {"", {}, "`` cannot be a program's name there"},
      {"-x", {}, "`-x` cannot be a program's name there"},
      {".x", {}, "`.x` cannot be a program's name there"},
      {"_x", {}, "`_x` cannot be a program's name there"},
      {"a b", {}, "`a b` cannot be a program's name there"},
      {"bä", {}, "`bä` cannot be a program's name there"},
      {"ok", {{"1A", "v"}}, "`1A` cannot be set in the program's environment"},
      {"ok", {{"A-B", "v"}}, "`A-B` cannot be set in the program's environment"},
      {"ok", {{"GOOD", "v"}, {"LINE", "a\nb"}}, "`LINE` cannot be set in the program's environment"},
      {"ok", {{"", "v"}}, "`` cannot be set in the program's environment"},
  };
  for (const auto& c : cases) {
    testing::StandIn program;
    program.program_name = c.name;
    program.variables = c.variables;
    const auto checked = RemoteProgram::check(program, 2);
    if (c.refusal.empty()) {
      EXPECT_EQ(checked, c.name);
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), ssh_failure(c.refusal, 2, SshFailureClass::other));
    }
  }
}

TEST(RemoteStoreCheckTest, OnlyARelativeFolderOfRealPiecesMayBeDeleted) {
  EXPECT_EQ(remote_store_check(".local/state/", 6), ".local/state");
  for (const char* bad : {"/abs", "a//b", "a/./b", "a/..", "", "/"}) {
    const auto checked = remote_store_check(bad, 6);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message, "`" + std::string(bad) + "` cannot be deleted as the program's store");
  }
}

TEST(RemoteLayoutTest, PlacesUnderTheHomeWithoutItsTrailingSlashes) {
  const auto layout = RemoteLayout::from_home("/home/me//", "qiv");
  EXPECT_EQ(layout.program, "/home/me/.local/share/qiv/qiv");
  EXPECT_EQ(layout.data_dir, "/home/me/.local/share/qiv");
  EXPECT_EQ(layout.socket, "/home/me/.local/state/qiv/sock/serve.sock");
  EXPECT_EQ(layout.pid_file, "/home/me/.local/state/qiv/serve.pid");
  EXPECT_EQ(layout.log_file, "/home/me/.local/state/qiv/serve.log");
  EXPECT_EQ(layout.unit_file, "/home/me/.config/systemd/user/qiv.service");
  EXPECT_EQ(layout.unit_name, "qiv.service");
  EXPECT_EQ(RemoteLayout::from_home("/", "qiv").program, "/.local/share/qiv/qiv");

  testing::StandIn program;
  EXPECT_EQ(remote_command_line(program, layout, {"version"}),
            (std::vector<std::string>{"/home/me/.local/share/qiv/qiv", "version"}));
  program.variables = {{"A", "1"}, {"B", "two words"}};
  EXPECT_EQ(remote_command_line(program, layout, {"version"}),
            (std::vector<std::string>{"env", "A=1", "B=two words", "/home/me/.local/share/qiv/qiv", "version"}));
}

}  // namespace
}  // namespace qiv::reach

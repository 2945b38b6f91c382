#include "qiv/reach/setup.hpp"

#include <gtest/gtest.h>

#include "qiv/reach/stand_in_test_support.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::reach {
namespace {

TEST(UnitQuoteTest, DollarSignsAreDoubledOnlyWhereSystemdReadsThem) {
  struct Case {
    std::string word;
    UnitWord where;
    std::string quoted;
  };
  const Case cases[] = {
      {R"(a$b%c\d"e)", UnitWord::exec, R"("a$$b%%c\\d\"e")"},
      {R"(K=a$b%c\d"e)", UnitWord::environment, R"("K=a$b%%c\\d\"e")"},
      {"", UnitWord::exec, R"("")"},
      {"plain words", UnitWord::environment, R"("plain words")"},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_quote(c.word, c.where, 3), c.quoted) << c.word;
  // A line break (or any control character) would start a line of its own.
  for (const char* bad : {"a\nExecStartPre=/bin/evil", "tab\there", "\x7f", "c1\xc2\x85"}) {
    const auto quoted = unit_quote(bad, UnitWord::exec, 3);
    ASSERT_FALSE(quoted) << bad;
    EXPECT_EQ(quoted.error().failure_class, SshFailureClass::other);
    EXPECT_EQ(quoted.error().step, 3);
  }
}

TEST(UserUnitTextTest, TheUnitByteForByteAndAsSystemdReadsIt) {
  qiv::testing::TempDir dir;
  testing::StandIn program;
  program.variables = {{"QIV_MODE", "a$b"}, {"QIV_PATH", "50%"}};
  // The program path points at a real file, so verify finds what it starts.
  const auto layout = RemoteLayout::from_home(dir.path().string(), "qiv-stand-in");
  const auto text = user_unit_text(program, layout, 3);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "# Written by the app that set this computer up. Removing the app's computer removes it.\n"
                   "[Unit]\n"
                   "Description=qiv-stand-in on a Unix socket\n"
                   "\n"
                   "[Service]\n"
                   "ExecStart=\"" + layout.program + "\" \"serve\" \"" + layout.socket + "\"\n"
                   "Environment=\"QIV_MODE=a$b\"\n"
                   "Environment=\"QIV_PATH=50%%\"\n"
                   "Restart=on-failure\n"
                   "RestartSec=2\n"
                   "\n"
                   "[Install]\n"
                   "WantedBy=default.target\n");

  dir.write(".local/share/qiv-stand-in/qiv-stand-in", "#!/bin/sh\n");
  std::filesystem::permissions(layout.program, std::filesystem::perms::owner_all);
  const auto unit = dir.write("qiv-stand-in.service", *text);
  qiv::testing::RunOptions debug;
  debug.env = {{"SYSTEMD_LOG_LEVEL", "debug"}};
  const auto verified =
      qiv::testing::run_program("/usr/bin/systemd-analyze", {"verify", "--man=no", unit.string()}, debug);
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.err.find(unit.string() + ":"), std::string::npos) << verified.err;
  // The manager's own dump of the unit: the values as the program gets them.
  const auto dump = verified.out + verified.err;
  EXPECT_NE(dump.find("Environment: QIV_MODE=a$b\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Environment: QIV_PATH=50%\n"), std::string::npos) << dump;

  program.variables.clear();
  testing::StandIn odd = program;
  odd.program_name = "qiv-stand-in";
  const auto odd_layout = RemoteLayout::from_home("/home/a\nb", "qiv-stand-in");
  EXPECT_FALSE(user_unit_text(odd, odd_layout, 3));
}

}  // namespace
}  // namespace qiv::reach

// The built program answers computer_hosts over /rpc from the person's ssh
// configuration (a scratch HOME) and what the real `ssh -G` makes of each
// host, leaving out saved computers and hosts ssh gives no full answer for.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qiv/reach/target.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

Json hosts_served(const std::filesystem::path& home, const std::string& path) {
  served::Program program = served::start(home, "1", {{"PATH", path}});
  served::StopOnExit stop(program);
  const auto at = served::address_of(served::Program::read_line(program.out, 60s));
  EXPECT_NE(at.port, 0) << served::Program::read_line(program.err, 1s);
  // Long enough for a host whose ssh -G runs into its 10 s limit.
  return served::rpc(at, "computer_hosts", Json::object(), 60s);
}

TEST(ServedComputerHosts, TheConfigurationsHostsWithWhatSshMakesOfThem) {
  qiv::testing::TempDir home;
  home.write(".ssh/config",
             "Host first\n  User alice\n  HostName 10.1.2.3\n"
             "Match all\n"
             "Include " + (home / ".ssh/conf.d").string() + "/*\n"
             "Host saved noport slow *.wild\n");
  home.write(".ssh/conf.d/last", "Host last\n  HostName last.example\n  Port 2222\n");
  // The real ssh, except that one host's answer lacks its port and one
  // takes 11 s. ssh finds ~/.ssh/config through the password entry, which a
  // test cannot point at its scratch home: the wrapper names the file.
  const auto ssh = home.write("bin/ssh",
                              "#!/bin/sh\nfor last; do :; done\n"
                              "real() { /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"; }\n"
                              "case \"$last\" in\n"
                              "  noport) real \"$@\" | grep -v '^port ' ;;\n"
                              "  slow) sleep 11; real \"$@\" ;;\n"
                              "  *) real \"$@\" ;;\n"
                              "esac\n");
  std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  {
    auto store = store::store_open(home / "store");
    ASSERT_TRUE(store);
    const reach::ComputerRecord saved{.name = "saved", .target = "saved", .socket = "/s", .linger = true,
                                      .token = "t", .url = std::nullopt};
    ASSERT_TRUE(store::store_record_put(**store, "computer", "saved", "", saved.to_json()));
  }
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);

  const Json answer = hosts_served(home.path(), (home / "bin").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(print_json(answer.at("result")),
            R"([{"name":"first","user":"alice","hostname":"10.1.2.3"},{"name":"last","user":")" +
                std::string(me->pw_name) + R"(","hostname":"last.example"}])");
}

TEST(ServedComputerHosts, NoSshOnThePathAnswersNone) {
  qiv::testing::TempDir home;
  home.write(".ssh/config", "Host first\n  HostName 10.1.2.3\n");
  const Json answer = hosts_served(home.path(), (home / "empty").string());
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer.at("result"), Json::array());
}

}  // namespace
}  // namespace qiv::ui

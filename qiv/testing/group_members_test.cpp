#include "qiv/testing/group_members.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "qiv/testing/eventually.hpp"

namespace qiv::testing {
namespace {

using namespace std::chrono_literals;

// A `sleep` leading a group of its own, with HOME=`home`.
pid_t sleeper_with_home(const char* home) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", home, 1);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// A group number read from a pid file may since name another program's
// group: only members with the peer's home are ended.
TEST(EndGroupWithHome, EndsTheGroupOnlyWhenItsMembersHaveThatHome) {
  const pid_t pid = sleeper_with_home("/peer/home");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return process_command_line(static_cast<std::uint32_t>(pid)).starts_with("sleep"); },
                         10s, 5ms));

  end_group_with_home(pid, "/another/home");
  EXPECT_EQ(live_group_members(pid), 1) << "a group of another home is left as it runs";

  end_group_with_home(pid, "/peer/home");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace qiv::testing

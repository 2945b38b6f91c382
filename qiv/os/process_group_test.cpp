#include "qiv/os/process_group.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qiv/testing/group_members.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::os {
namespace {

using namespace std::chrono_literals;

// A shell in a group of its own, as project processes start.
ProcessGroup start_group(const std::string& script) {
  Command command{.program = "/bin/bash", .args = {"-c", script}, .stdout_mode = Stdio::null,
                  .stderr_mode = Stdio::null, .die_with_parent = false};
  auto spawned = spawn_piped(command, "/bin/bash");
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
  return ProcessGroup::attach(spawned ? std::optional(spawned->pid) : std::nullopt);
}


// Waits, with a generous deadline, until `done` holds.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ProcessGroup, NoGroupIsEmptyAndStopsAtOnce) {
  ProcessGroup none = ProcessGroup::attach(std::nullopt);
  EXPECT_FALSE(none.holds());
  EXPECT_EQ(none.is_empty(), true);
  EXPECT_TRUE(stop_group(none));
}

TEST(ProcessGroup, StopEndsTheShellAndEverythingItStarted) {
  ProcessGroup group = start_group("sleep 600 & sleep 600 & wait");
  const pid_t leader = group.leader();
  ASSERT_TRUE(eventually([&] { return qiv::testing::live_group_members(leader) == 3; }));
  EXPECT_EQ(group.is_empty(), false);
  auto stopped = stop_group(group);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(group.holds());
  EXPECT_EQ(qiv::testing::live_group_members(leader), 0);
}

TEST(ProcessGroup, AGroupWhoseMembersEndedIsReleasedWithoutATermination) {
  ProcessGroup group = start_group("exit 0");
  const pid_t leader = group.leader();
  // The leader's zombie is kept while the group is held: its id stays ours.
  ASSERT_TRUE(eventually([&] { return group.is_empty() == true; }));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, leader);
  int calls = 0;
  auto stopped = stop_group(group, [&](const ProcessGroup& g) {
    ++calls;
    return g.is_empty();
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(calls, 2);  // asked before and after; nothing to terminate
  EXPECT_FALSE(group.holds());
  EXPECT_NE(::waitpid(leader, nullptr, WNOHANG), leader);  // reaped by the release
}

TEST(ProcessGroup, MembersThatDoNotEndGiveTheTimeOut) {
  ProcessGroup group = start_group("sleep 600");
  const auto stopped = stop_group(group, [](const ProcessGroup&) -> std::expected<bool, ProcessError> { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ProcessErrorKind::Deadline);
  EXPECT_EQ(stopped.error().message, "the process group did not stop");
  EXPECT_TRUE(group.holds());  // ends with its holder
}

TEST(ProcessGroup, DroppingAGroupEndsItsMembers) {
  pid_t leader = -1;
  {
    ProcessGroup group = start_group("sleep 600 & wait");
    leader = group.leader();
    ASSERT_TRUE(eventually([&] { return qiv::testing::live_group_members(leader) == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return qiv::testing::live_group_members(leader) == 0; }));
}

TEST(ProgramSearch, AnyFileCountsWhenTheExecutableCheckIsOff) {
  qiv::testing::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin / "folder-tool");
  std::ofstream(bin / "plain-tool") << "not executable";
  std::filesystem::create_directories(dir.path() / ".local/bin");
  std::ofstream(dir.path() / ".local/bin/tool") << "x";
  const std::string path = bin.string();
  struct Case {
    std::string name;
    std::optional<std::string> search;
    bool executable;
    std::optional<std::filesystem::path> found;
  };
  const Case cases[] = {
      {"plain-tool", path, false, bin / "plain-tool"},
      {"plain-tool", path, true, std::nullopt},  // not executable
      {"folder-tool", path, false, std::nullopt},  // a folder is no program
      {".local/bin/tool", path, false, dir.path() / ".local/bin/tool"},
      {".local/bin/missing", path, false, std::nullopt},
      {"sh", "/nowhere:/bin", true, std::filesystem::path("/bin/sh")},
  };
  for (const auto& c : cases) {
    ProgramLookup lookup{.base = dir.path(), .executable = c.executable};
    if (c.search) lookup.search_path = *c.search;
    EXPECT_EQ(find_program(c.name, lookup), c.found) << c.name << " executable=" << c.executable;
  }
}

}  // namespace
}  // namespace qiv::os

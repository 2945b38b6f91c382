// The live members of a process group, and the live processes of a test,
// as /proc shows them, and the end of a group a test's peer started. A
// test's own look, kept apart from the code under test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qiv/testing/child_process.hpp"

namespace qiv::testing {

inline std::vector<pid_t> live_group_pids(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

inline int live_group_members(pid_t group) { return static_cast<int>(live_group_pids(group).size()); }

// Kills the members of `group` whose environment holds HOME=`home`, until
// none is left. A group number read from a pid file may have been freed and
// taken since by another program's group (ids come round again within
// seconds under a full test run): only what a test's own peer started, all
// of which has the peer's home, is touched. Each is signalled through a pidfd
// opened before its environment is read, so the one read is the one killed.
inline void end_group_with_home(pid_t group, const std::filesystem::path& home) {
  const std::string wanted = "HOME=" + home.string();
  for (int round = 0; round < 500; ++round) {
    bool any = false;
    for (const pid_t pid : live_group_pids(group)) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
      for (std::string entry; std::getline(in, entry, '\0');) {
        if (entry != wanted) continue;
        any = true;
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        break;
      }
      ::close(fd);
    }
    if (!any) return;
    ::usleep(10'000);
  }
}

// The pid of the live `sleep` whose arguments hold `token`, or 0 (the
// shell that started it names the token too).
inline pid_t running_sleep_with(const std::string& token) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    const std::string cmdline = process_command_line(pid);
    if (!cmdline.starts_with(std::string("sleep\0", 6)) || cmdline.find(token) == std::string::npos) continue;
    if (!process_ended(pid)) return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace qiv::testing

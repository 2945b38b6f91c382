// The live members of a process group, and the live processes of a test,
// as /proc shows them. A test's own look, kept apart from the code under
// test.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qiv/testing/child_process.hpp"

namespace qiv::testing {

inline int live_group_members(pid_t group) {
  int count = 0;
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
    if (pgrp == group && state != 'Z' && state != 'X') ++count;
  }
  return count;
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

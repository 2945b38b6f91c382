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
    // Read with plain calls: a process may end while it is read.
    auto read_all = [](const std::filesystem::path& path) {
      std::string text;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return text;
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      return text;
    };
    const std::string cmdline = read_all(entry.path() / "cmdline");
    if (!cmdline.starts_with(std::string("sleep\0", 6)) || cmdline.find(token) == std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return std::stoi(name);
  }
  return 0;
}

}  // namespace qiv::testing

#include "qiv/os/process_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace qiv::os {

namespace {

// The state letter and group id of /proc/<pid>/stat; none when unreadable
// (the process went away meanwhile).
struct StatLine {
  char state = '?';
  long group = -1;
};

std::optional<StatLine> read_stat(const char* pid_text) {
  std::ifstream in(std::string("/proc/") + pid_text + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name is in parentheses and may itself hold them.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  StatLine out;
  long parent = 0;
  if (!(rest >> out.state >> parent >> out.group)) return std::nullopt;
  return out;
}

void reap_blocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessGroup ProcessGroup::attach(std::optional<pid_t> leader) {
  ProcessGroup group;
  if (leader && *leader > 0) group.leader_ = *leader;
  return group;
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept : leader_(std::exchange(other.leader_, -1)) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    kill_and_close();
    leader_ = std::exchange(other.leader_, -1);
  }
  return *this;
}

ProcessGroup::~ProcessGroup() { kill_and_close(); }

std::expected<bool, ProcessError> ProcessGroup::is_empty() const {
  if (!holds()) return true;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(ProcessError(ProcessErrorKind::Wait, std::strerror(errno)));
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    const auto stat = read_stat(name);
    if (!stat || stat->group != leader_) continue;
    if (stat->state == 'Z' || stat->state == 'X') continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

void ProcessGroup::terminate() {
  if (!holds()) return;
  ::kill(-leader_, SIGKILL);
  ::kill(leader_, SIGKILL);  // in case it left its group
}

void ProcessGroup::kill_and_close() {
  if (!holds()) return;
  terminate();
  reap_blocking(std::exchange(leader_, -1));
}

void ProcessGroup::release() {
  if (!holds()) return;
  const pid_t leader = std::exchange(leader_, -1);
  pid_t got = 0;
  do {
    got = ::waitpid(leader, nullptr, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) std::thread([leader] { reap_blocking(leader); }).detach();
}

std::expected<void, ProcessError> stop_group(ProcessGroup& group, const GroupEmptyCheck& empty) {
  auto check = [&]() -> std::expected<bool, ProcessError> { return empty ? empty(group) : group.is_empty(); };
  if (!QIV_TRY(check())) group.terminate();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    if (QIV_TRY(check())) {
      group.release();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(ProcessError(ProcessErrorKind::Deadline, "the process group did not stop"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qiv::os

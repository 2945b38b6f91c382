#include "qiv/os/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/limits.hpp"

namespace qiv::os {

namespace {


std::optional<ProcessStat> parse_stat(pid_t pid, const std::string& line) {
  // The command name is in parentheses and may itself hold them.
  const auto close = line.rfind(')');
  const auto open = line.find('(');
  if (close == std::string::npos || open == std::string::npos || open > close || close + 2 >= line.size()) {
    return std::nullopt;
  }
  ProcessStat out;
  out.pid = pid;
  out.name = line.substr(open + 1, close - open - 1);
  // Fields from the third on: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime.
  const char* at = line.c_str() + close + 2;
  char* end = nullptr;
  out.state = *at;
  at += 1;
  long fields[18] = {};
  for (long& field : fields) {
    errno = 0;
    field = std::strtol(at, &end, 10);
    if (end == at || errno != 0) return std::nullopt;
    at = end;
  }
  out.parent = static_cast<pid_t>(fields[0]);
  out.group = static_cast<pid_t>(fields[1]);
  out.session = static_cast<pid_t>(fields[2]);
  errno = 0;
  const unsigned long long start = std::strtoull(at, &end, 10);
  if (end == at || errno != 0) return std::nullopt;
  out.start_ticks = start;
  return out;
}

void pidfd_signal(int fd, int signal) { ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0U); }

// The children of spawn_piped: pid and start time, until they are gone;
// the keepers among them.
struct OwnChildren {
  std::mutex mutex;
  std::map<pid_t, std::uint64_t> children;
  std::map<pid_t, std::uint64_t> keepers;
};

OwnChildren& own_children() {
  static auto* owned = new OwnChildren;
  return *owned;
}

}  // namespace

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

std::optional<ProcessStat> process_stat(pid_t pid) {
  const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (line.empty()) return std::nullopt;
  return parse_stat(pid, line);
}

std::expected<std::vector<ProcessStat>, ProcessError> list_processes() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::unexpected(ProcessError(ProcessErrorKind::Wait, std::strerror(errno)));
  std::vector<ProcessStat> out;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    // A process may end between the listing and the read.
    if (auto stat = process_stat(static_cast<pid_t>(std::strtol(name, nullptr, 10)))) out.push_back(*stat);
  }
  ::closedir(dir);
  return out;
}

std::string new_group_mark() {
  std::string mark = new_uuid_v4();
  std::erase(mark, '-');
  return mark;
}

bool carries_group_mark(pid_t pid, std::string_view mark) {
  const std::string environment =
      read_proc_file("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironmentBytes);
  const std::string prefix = std::string(kGroupMarkVariable) + "=";
  std::string_view rest(environment);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(prefix) && (mark.empty() || entry.substr(prefix.size()) == mark)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

void end_process_trees(const ProcessChoice& chosen, std::optional<pid_t> within) {
  struct Held {
    int fd = -1;
    std::uint64_t start = 0;
  };
  const pid_t self = ::getpid();
  std::map<pid_t, Held> held;
  for (int round = 0; round < kMaxEndRounds; ++round) {
    const auto all = list_processes();
    if (!all) break;
    std::multimap<pid_t, const ProcessStat*> children;
    for (const auto& p : *all) children.emplace(p.parent, &p);
    auto below = [&](pid_t root, std::set<pid_t>& into) {
      std::vector<pid_t> todo{root};
      while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        const auto [from, to] = children.equal_range(at);
        for (auto it = from; it != to; ++it) {
          if (into.insert(it->second->pid).second) todo.push_back(it->second->pid);
        }
      }
    };
    std::set<pid_t> allowed;
    if (within) below(*within, allowed);
    std::set<pid_t> picked;
    for (const auto& p : *all) {
      if (p.pid == self || (within && !allowed.contains(p.pid))) continue;
      if (held.contains(p.pid) || (!p.zombie() && chosen(p))) {
        picked.insert(p.pid);
        below(p.pid, picked);
      }
    }
    bool added = false;
    for (const auto& p : *all) {
      if (!picked.contains(p.pid) || held.contains(p.pid) || p.zombie() || p.pid == self) continue;
      const int fd = pidfd_open(p.pid);
      if (fd < 0) continue;
      // The pidfd names the process the listing saw only when its start
      // time is still the same.
      const auto now = process_stat(p.pid);
      if (!now || now->start_ticks != p.start_ticks) {
        ::close(fd);
        continue;
      }
      pidfd_signal(fd, SIGSTOP);
      held[p.pid] = Held{fd, p.start_ticks};
      added = true;
    }
    if (!added) break;
  }
  for (auto& [pid, h] : held) {
    pidfd_signal(h.fd, SIGKILL);
    ::close(h.fd);
  }
}

void note_own_child(pid_t pid) {
  const auto stat = process_stat(pid);
  auto& owned = own_children();
  std::lock_guard lock(owned.mutex);
  owned.children[pid] = stat ? stat->start_ticks : 0;
}

void note_keeper(pid_t pid) {
  auto& owned = own_children();
  std::lock_guard lock(owned.mutex);
  const auto it = owned.children.find(pid);
  if (it != owned.children.end()) owned.keepers[pid] = it->second;
}

struct Subreaper::State {
  std::mutex mutex;
  // Zombie children not of spawn_piped seen in the last round.
  std::map<pid_t, std::uint64_t> seen;
  Thread thread;
};

Subreaper::Subreaper() : state_(std::make_unique<State>()) {}

std::expected<std::unique_ptr<Subreaper>, ProcessError> Subreaper::adopt() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
    return std::unexpected(ProcessError(ProcessErrorKind::Start, std::strerror(errno)));
  }
  std::unique_ptr<Subreaper> reaper(new Subreaper());
  reaper->state_->thread = Thread("qiv-reaper", [raw = reaper.get()](std::stop_token stop) {
    do {
      raw->reap_round();
    } while (sleep_for(std::chrono::seconds(1), stop));
  });
  return reaper;
}

Subreaper::~Subreaper() {
  std::map<pid_t, std::uint64_t> keepers;
  {
    auto& owned = own_children();
    std::lock_guard lock(owned.mutex);
    keepers = owned.keepers;
  }
  // A keeper is known by its pid and start time, as it was noted.
  end_process_trees(
      [&](const ProcessStat& p) {
        const auto keeper = keepers.find(p.pid);
        return (keeper != keepers.end() && keeper->second == p.start_ticks) || carries_group_mark(p.pid, {});
      },
      ::getpid());
  state_->thread = Thread();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
}

std::vector<pid_t> Subreaper::reap_round() {
  std::lock_guard round(state_->mutex);
  std::vector<pid_t> reaped;
  siginfo_t info{};
  // Most rounds end here: no child of the program is a zombie.
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    state_->seen.clear();
    return reaped;
  }
  const auto all = list_processes();
  if (!all) return reaped;
  const pid_t self = ::getpid();
  std::map<pid_t, std::uint64_t> seen;
  auto& owned = own_children();
  std::lock_guard lock(owned.mutex);
  std::map<pid_t, std::uint64_t> present;
  for (const auto& p : *all) present[p.pid] = p.start_ticks;
  auto gone = [&](const auto& child) {
    const auto it = present.find(child.first);
    return it == present.end() || (child.second != 0 && it->second != child.second);
  };
  std::erase_if(owned.children, gone);
  std::erase_if(owned.keepers, gone);
  for (const auto& p : *all) {
    if (p.parent != self || !p.zombie() || owned.children.contains(p.pid)) continue;
    const auto before = state_->seen.find(p.pid);
    if (before != state_->seen.end() && before->second == p.start_ticks) {
      pid_t got = 0;
      do {
        got = ::waitpid(p.pid, nullptr, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got == p.pid) reaped.push_back(p.pid);
      continue;
    }
    seen[p.pid] = p.start_ticks;
  }
  state_->seen = std::move(seen);
  return reaped;
}

}  // namespace qiv::os

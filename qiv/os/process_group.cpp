/*
 * Ends a process group and reaps its leader, with one owner at a time holding the leader's pid.
 * Membership is judged afresh from the process list at each check. Destruction kills and then
 * blocks for the leader; stop_group kills, polls until nothing runs, then releases.
 */
#include "qiv/os/process_group.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "qiv/os/process_tree.hpp"

namespace qiv::os {

namespace {

void reap_blocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessGroup ProcessGroup::attach(std::optional<pid_t> leader, std::string mark) {
  ProcessGroup group;
  // Zero or a negative pid yields a group that holds nothing; waitpid would read such a number as
  // a set of children, not one.
  if (leader && *leader > 0) {
    group.leader_ = *leader;
    group.mark_ = std::move(mark);
  }
  return group;
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : leader_(std::exchange(other.leader_, -1)), mark_(std::exchange(other.mark_, {})) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    // The group held so far is ended first, which blocks until its leader is reaped.
    kill_and_close();
    leader_ = std::exchange(other.leader_, -1);
    mark_ = std::exchange(other.mark_, {});
  }
  return *this;
}

bool ProcessGroup::member(const ProcessStat& process) const {
  // The mark also catches processes that moved to another process group.
  return process.group == leader_ || process.pid == leader_ ||
         (!mark_.empty() && carries_group_mark(process.pid, mark_));
}

ProcessGroup::~ProcessGroup() { kill_and_close(); }

std::expected<bool, ProcessError> ProcessGroup::is_empty() const {
  if (!holds()) return true;
  const auto all = QIV_TRY(list_processes());
  // Zombies don't count: an exited leader stays one until reaped, so counting it would keep
  // stop_group polling until its deadline.
  return std::none_of(all.begin(), all.end(), [&](const ProcessStat& p) { return !p.zombie() && member(p); });
}

void ProcessGroup::terminate() {
  if (!holds()) return;
  end_process_trees([&](const ProcessStat& p) { return member(p); });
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
  // Zero means the leader still runs, so a background thread waits for it and the caller doesn't
  // block.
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
      // The group still holds its leader here, so its destructor will kill again.
      return std::unexpected(ProcessError(ProcessErrorKind::Deadline, "the process group did not stop"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qiv::os

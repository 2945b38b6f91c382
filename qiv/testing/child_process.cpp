/*
 * Runs a forked child that blocks on a pipe until the parent closes the write end, and tells from
 * /proc whether a process still lives.
 */
#include "qiv/testing/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qiv/core/process_identity.hpp"

namespace qiv::testing {

bool process_ended(std::uint32_t pid) {
  // A live process is one whose recorded start still matches: neither gone
  // nor a zombie.
  return !process_owner_alive(pid, process_start_of(pid));
}

std::string process_command_line(std::uint32_t pid) {
  return read_proc_file("/proc/" + std::to_string(pid) + "/cmdline", std::string::npos);
}

WaitingChild::WaitingChild() {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[1]);
    char byte;
    [[maybe_unused]] auto r = ::read(fds[0], &byte, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(fds[0]);
  if (pid_ < 0) {
    ::close(fds[1]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  hold_ = fds[1];
}

WaitingChild::~WaitingChild() { end(); }

void WaitingChild::end_unreaped() {
  // Closing the write end comes first: the child's read then returns and it exits, whereas waiting
  // before that would block.
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
  if (pid_ <= 0) return;
  // WNOWAIT leaves the exit status uncollected, so a later end() or the destructor can still reap
  // the child.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
}

void WaitingChild::end() {
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  // With both fields back at -1, a second end() does nothing.
  pid_ = -1;
}

}  // namespace qiv::testing

#include "qiv/testing/child_process.hpp"

#include <fcntl.h>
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
  // Plain calls: a stream throws when a read fails, as it does for a process
  // that ended after the file was opened.
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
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
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
  if (pid_ <= 0) return;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
}

void WaitingChild::end() {
  if (hold_ >= 0) ::close(hold_);
  hold_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace qiv::testing

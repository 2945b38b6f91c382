/*
 * Runs a program in a session of its own on a new pseudo-terminal and reads, writes and resizes
 * through the controlling end. Pty::start forks and hands out an object only once the exec is
 * known to have worked. Reads, writes and resizes hold master_lock_ shared while they use the
 * descriptor. hang_up first signals closing_, which wakes those waiting in poll, and then takes
 * the lock alone to close the descriptor, so none of them can touch a number that was freed and
 * reused. After that it waits for the session to empty and ends what is left.
 */
#include "qiv/os/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qiv/os/process_tree.hpp"
#include "qiv/os/stop_wake.hpp"

namespace qiv::os {

namespace {

ProcessError system_error(ProcessErrorKind kind, std::string_view what, int error) {
  return ProcessError(kind, std::string(what) + ": " + std::strerror(error));
}

ProcessError closed_error() { return ProcessError(ProcessErrorKind::Start, "the terminal is closed"); }

winsize window_of(PtySize size) {
  winsize w{};
  w.ws_col = size.cols;
  w.ws_row = size.rows;
  return w;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The cast cuts fractions off, so 1 is added: 0.4 ms left gives 1 ms, not a zero that would spin.
// A deadline 5 ms past gives -4, clamped to 0. The cap of 60 s keeps the value within int, and the
// caller's loop simply polls again. No deadline gives -1, which waits without end.
int pty_poll_timeout(Deadline deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, 60'000));
}

}  // namespace

std::expected<std::unique_ptr<Pty>, ProcessError> Pty::start(const Command& command, PtySize size) {
  const auto program = find_program(command.program);
  if (!program) {
    return std::unexpected(ProcessError(ProcessErrorKind::NotFound,
                                        "could not run " + command.program + ": " + std::strerror(ENOENT)));
  }
  // Everything the child uses is made before forking: after fork only
  // async-signal-safe calls are made.
  Command typed = command;
  // Only a TERM set in the command itself wins over this default.
  if (!typed.env.contains("TERM")) typed.env.emplace("TERM", std::string(kTerminalType));
  const std::string path = program->string();
  // argv[0] is the name as the caller gave it, while the exec gets the path that was found.
  std::vector<std::string> arg_texts{command.program};
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers lead into arg_texts, which must not grow or change from here until the exec;
  // the same goes for env_texts below.
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = child_environment(typed);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int master = -1;
  int child_end = -1;
  winsize window = window_of(size);
  if (::openpty(&master, &child_end, nullptr, nullptr, &window) != 0) {
    return std::unexpected(system_error(ProcessErrorKind::Start, "could not open a pseudo-terminal", errno));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(child_end, F_SETFD, FD_CLOEXEC);
  // Tells the parent how the exec went: a successful one closes the child's write end through
  // O_CLOEXEC, a failed one sends its errno first.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Saved at once, since the closes below may overwrite errno.
    const int failed = errno;
    close_quietly(master);
    close_quietly(child_end);
    return std::unexpected(system_error(ProcessErrorKind::Start, "could not run " + command.program, failed));
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own, the pseudo-terminal its controlling terminal.
    ::setsid();
    ::ioctl(child_end, TIOCSCTTY, 0);
    // Blocked and ignored signals both survive an exec, so the program would otherwise start with
    // those of whichever thread forked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) ::signal(signal_number, SIG_DFL);
    ::dup2(child_end, 0);
    ::dup2(child_end, 1);
    ::dup2(child_end, 2);
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // Must not return, or the child would run on into the parent's code. The call above only marks
    // descriptors to close at the exec, so report[1] still works here.
    exec_reporting(cwd.c_str(), path.c_str(), argv.data(), envp.data(), report[1]);
  }
  const int fork_errno = errno;
  close_quietly(child_end);
  // While the parent held this copy, the read below would never see the end of the pipe after a
  // good exec.
  close_quietly(report[1]);
  if (pid < 0) {
    close_quietly(report[0]);
    close_quietly(master);
    return std::unexpected(system_error(ProcessErrorKind::Start, "could not run " + command.program, fork_errno));
  }
  note_own_child(pid);
  ProcessGroup group = ProcessGroup::attach(pid);
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close_quietly(report[0]);
  // A whole errno means that the exec failed; 0 bytes, the end of the pipe, mean that the program
  // runs.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    close_quietly(master);  // the group's drop reaps the child
    return std::unexpected(
        system_error(exec_errno == ENOENT ? ProcessErrorKind::NotFound : ProcessErrorKind::Start,
                     "could not run " + command.program, exec_errno));
  }
  return std::unique_ptr<Pty>(new Pty(master, std::move(group)));
}

// Nothing reads closing_ back, so once hang_up has written to it, it stays readable and wakes
// every later poll as well as the current ones.
Pty::Pty(int master, ProcessGroup group)
    : master_(master), closing_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), group_(std::move(group)) {}

// closing_ goes last because hang_up still writes to it. No other call on the object may be
// running by now.
Pty::~Pty() {
  hang_up();
  close_quietly(closing_);
}

// Gives 0 once the terminal is closed from either side and an error when stopped. Both are checked
// before the output, so what was still unread then is not delivered.
std::expected<std::size_t, ProcessError> Pty::read_some(std::span<char> buffer, std::stop_token stop) {
  const StopWake wake(stop);
  const std::shared_lock hold(master_lock_);
  while (true) {
    if (master_ < 0) return 0;
    pollfd fds[3] = {{master_, POLLIN, 0}, {closing_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(ProcessErrorKind::Wait, "could not wait for terminal output", errno));
    }
    if (fds[2].revents != 0 || stop.stop_requested()) {
      return std::unexpected(ProcessError(ProcessErrorKind::Stopped, "stopped"));
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(master_, buffer.data(), buffer.size());
    // The lock is shared, so another reader may have taken the output between poll and read;
    // EAGAIN then just means waiting again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: every holder of the terminal's other end let go of it.
    if (n <= 0) return 0;
    return static_cast<std::size_t>(n);
  }
}

// The bytes may go out in several pieces. After an error, those already written stay written, and
// the caller is not told how many there were.
std::expected<void, ProcessError> Pty::write_all(std::string_view bytes, std::stop_token stop, Deadline deadline) {
  const StopWake wake(stop);
  const std::shared_lock hold(master_lock_);
  while (!bytes.empty()) {
    if (master_ < 0) return std::unexpected(closed_error());
    pollfd fds[3] = {{master_, POLLOUT, 0}, {closing_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, pty_poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(ProcessErrorKind::Wait, "could not write to the terminal", errno));
    }
    if (fds[2].revents != 0 || stop.stop_requested()) {
      return std::unexpected(ProcessError(ProcessErrorKind::Stopped, "stopped"));
    }
    if (fds[1].revents != 0) return std::unexpected(closed_error());
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return std::unexpected(closed_error());
    if ((fds[0].revents & POLLOUT) == 0) {
      // Asked only when there is no room, so even a call whose deadline has passed still writes as
      // long as the terminal takes input.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return std::unexpected(ProcessError(ProcessErrorKind::Deadline, "the terminal took no input in time"));
      }
      continue;
    }
    // The controlling end does not block: only what fits now is written, so
    // a full input never holds this call past its deadline.
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    const int failed = errno;
    if (n < 0) {
      if (failed == EINTR || failed == EAGAIN) continue;
      return std::unexpected(system_error(ProcessErrorKind::Start, "could not write to the terminal", failed));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// When the size changes, the kernel tells the foreground process group with SIGWINCH.
std::expected<void, ProcessError> Pty::resize(PtySize size) {
  const std::shared_lock hold(master_lock_);
  if (master_ < 0) return std::unexpected(closed_error());
  const winsize window = window_of(size);
  if (::ioctl(master_, TIOCSWINSZ, &window) != 0) {
    return std::unexpected(system_error(ProcessErrorKind::Start, "could not resize the terminal", errno));
  }
  return {};
}

// Zombies do not count: an ended leader stays one until it is reaped, and the session would never
// seem empty. Without a leader the answer is true.
std::expected<bool, ProcessError> Pty::session_empty() const {
  const pid_t leader = group_.leader();
  if (leader <= 0) return true;
  const auto all = QIV_TRY(list_processes());
  return std::none_of(all.begin(), all.end(), [&](const ProcessStat& p) {
    return !p.zombie() && (p.session == leader || p.group == leader || p.pid == leader);
  });
}

void Pty::hang_up() {
  // A second caller waits here until the first is done, then returns without doing anything.
  std::call_once(hung_up_, [this] {
    const std::uint64_t one = 1;
    // Has to come before the lock is asked for: a reader polls without a timeout while it holds
    // the lock shared, so without this wake the wait for it could last forever.
    if (closing_ >= 0) [[maybe_unused]]
      auto w = ::write(closing_, &one, sizeof one);
    {
      const std::unique_lock hold(master_lock_);
      // Closing the controlling end makes the kernel send SIGHUP to the session, which gives its
      // processes the chance to end by themselves in the wait below.
      close_quietly(std::exchange(master_, -1));
    }
    if (!group_.holds()) return;
    const auto deadline = std::chrono::steady_clock::now() + kTerminalHangupWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto empty = session_empty();
      // A process list that cannot be read ends the wait early, and the check below treats it as
      // not empty.
      if (!empty || *empty) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Jobs of the shell run in groups of their own within its session, and
    // may have outlived it: they are ended with it.
    const pid_t leader = group_.leader();
    if (const auto empty = session_empty(); !empty || !*empty) {
      end_process_trees([leader](const ProcessStat& p) { return p.session == leader; });
    }
    // The group counts as stopped only when the whole session is empty, not just the leader's own
    // group. When that fails, the group is killed outright.
    if (auto stopped = stop_group(group_, [this](const ProcessGroup&) { return session_empty(); }); !stopped) {
      group_.kill_and_close();
    }
  });
}

}  // namespace qiv::os

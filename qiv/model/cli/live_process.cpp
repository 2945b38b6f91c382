/*
 * Runs a child process over three pipes and turns its standard output into lines, using poll loops
 * bounded by a stop request and a deadline. The caller's thread fills buffer_ through
 * read_available, whether it is sending, waiting for a line or reading to the end, while a
 * detached collector thread drains standard error. The two threads meet in Shared, whose released
 * and exited flags decide which of them reaps the child. Until then the child is watched with
 * WNOWAIT, because signals are sent to its pid and group id, and both must still belong to it.
 */
#include "qiv/model/cli/live_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "qiv/core/errno_text.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/pipe_signal.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/os/stop_wake.hpp"

namespace qiv::model::cli {

using os::ProcessError;
using os::ProcessErrorKind;

// Held through a shared_ptr by both sides, so the detached collector can go on using it after the
// LiveProcess is gone. The mutex guards the three flags; tail has a lock of its own.
struct LiveProcess::Shared {
  StderrTail tail;
  std::mutex mutex;
  std::condition_variable_any changed;
  bool stderr_ended = false;
  bool released = false;  // the owner let go: whoever sees the exit last reaps
  bool exited = false;    // the collector saw the leader exit
};

namespace {

// Resetting to -1 makes a second call harmless: the number may by then belong to another open
// file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ProcessError system_error(ProcessErrorKind kind, int error) { return ProcessError(kind, errno_text(error)); }

// Throws the status away, since try_wait reads it without reaping. The child must already have
// exited, or this blocks.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Milliseconds for poll until the deadline (rounded up), -1 for none.
int poll_timeout(const os::Deadline& deadline) {
  // Rounding up matters: with 0.4 ms left, rounding down would give 0 and the caller would spin
  // until the deadline. The cap keeps a distant deadline within int; the callers loop and work out
  // the timeout again.
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Keeps the tail of standard error until it ends, then stays until the
// child has exited (the child dies with this thread).
void collect_stderr(int err, pid_t pid, const std::shared_ptr<LiveProcess::Shared>& shared) {
  std::array<char, 1024> chunk{};
  while (true) {
    const ssize_t n = ::read(err, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe, which comes when the last holder of its write end closes it,
    // and that may be a grandchild that outlives the child.
    if (n <= 0) break;
    shared->tail.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  close_fd(err);
  {
    std::lock_guard lock(shared->mutex);
    shared->stderr_ended = true;
  }
  shared->changed.notify_all();
  // End of standard error does not mean exit, as a child can close it early and run on. Returning
  // now would end this thread, and the child with it.
  int pidfd = os::pidfd_open(pid);
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the exited child as a zombie, so its pid cannot be reused and the owner can
    // still read the status.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      break;  // already reaped by the owner
    }
    if (info.si_pid == pid) break;
    // A pidfd turns readable on exit, so poll can wait without limit. Without one, poll skips the
    // negative descriptor and the loop checks again every 50 ms.
    pollfd fd{pidfd, POLLIN, 0};
    ::poll(&fd, 1, pidfd >= 0 ? -1 : 50);
  }
  close_fd(pidfd);
  // Setting exited and testing released under one lock makes the reaping happen on one side. If
  // the owner released first, this thread reaps; otherwise release finds exited set and reaps
  // there.
  std::lock_guard lock(shared->mutex);
  shared->exited = true;
  if (shared->released) reap(pid);
}

}  // namespace

// True both for a pipe the child has closed and for a send after close_stdin, as send reports the
// two with the same kind.
bool is_closed_pipe(const os::ProcessError& error) { return error.kind == ProcessErrorKind::InputClosed; }

void StderrTail::append(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  text_ += utf8::decode_lossy(chunk);
  // The cut moves forward past continuation bytes, so the kept text may be a little shorter than
  // the bound but does not begin inside a character.
  if (text_.size() > kStderrTailBytes) {
    std::size_t cut = text_.size() - kStderrTailBytes;
    while (cut < text_.size() && utf8::is_continuation_byte(text_[cut])) ++cut;
    text_.erase(0, cut);
  }
}

std::string StderrTail::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string StderrTail::last_line() const {
  // Works on a copy, so the lock is not held while trimming. For "first\r\nsecond line\r\n\n" the
  // trim leaves "first\r\nsecond line", and what follows the last feed is "second line".
  const std::string whole = text();
  const std::string_view trimmed = qiv::trim_unicode_whitespace(whole);
  const auto feed = trimmed.rfind('\n');
  std::string_view last = feed == std::string_view::npos ? trimmed : trimmed.substr(feed + 1);
  if (last.ends_with('\r')) last.remove_suffix(1);
  return std::string(last);
}

std::expected<std::unique_ptr<LiveProcess>, ProcessError> LiveProcess::spawn(const os::Command& command) {
  const auto program = os::find_program(command.program);
  if (!program) {
    return std::unexpected(
        ProcessError(ProcessErrorKind::NotFound, "could not run " + command.program + ": " + errno_text(ENOENT)));
  }
  // A copy, so the caller's command keeps its own modes.
  os::Command piped = command;
  piped.stdin_mode = piped.stdout_mode = piped.stderr_mode = os::Stdio::pipe;
  piped.die_with_parent = true;
  auto shared = std::make_shared<Shared>();
  std::promise<std::expected<os::SpawnedChild, ProcessError>> started_promise;
  auto started_future = started_promise.get_future();
  // Started by the collector, whose end the child does not survive.
  std::thread([piped = std::move(piped), program = *program, shared, promise = std::move(started_promise)]() mutable {
    auto started = os::spawn_piped(piped, program);
    // Both values are copied out before started is moved into the promise. A failed start leaves
    // pid at -1, and the thread then ends without collecting.
    const pid_t pid = started ? started->pid : -1;
    const int err = started ? started->err : -1;
    promise.set_value(std::move(started));
    if (pid > 0) collect_stderr(err, pid, shared);
  }).detach();
  // Blocks until the start has succeeded or failed on the collector thread.
  auto started = started_future.get();
  if (!started) return std::unexpected(std::move(started).error());
  ::fcntl(started->in, F_SETFL, O_NONBLOCK);
  ::fcntl(started->out, F_SETFL, O_NONBLOCK);
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<LiveProcess> live(new LiveProcess());
  live->pid_ = started->pid;
  live->in_ = started->in;
  live->out_ = started->out;
  live->pidfd_ = os::pidfd_open(started->pid);
  live->shared_ = std::move(shared);
  return live;
}

LiveProcess::~LiveProcess() {
  end_group();
  release();
}

void LiveProcess::end_group() {
  // This guard is vital: with pid_ at -1 the second kill would signal every process we may signal,
  // and the first would aim at pid 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it left its group
}

// Gives up the pipes and settles who reaps. Once pid_ is -1, later calls of end_group, release and
// try_wait no longer touch the process.
void LiveProcess::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(pidfd_);
  if (pid_ <= 0 || !shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->released = true;
  // Does not block, because exited means the child is already a zombie. If it is still running,
  // the collector reaps it later.
  if (shared_->exited) reap(pid_);
  pid_ = -1;
}

void LiveProcess::shutdown(std::unique_ptr<LiveProcess> live, std::chrono::milliseconds wait) {
  if (!live) return;
  live->end_group();
  // The kill has been sent, so this wait just gives the exit time to happen. Without a pidfd it is
  // skipped, and the collector still sees the exit.
  if (live->pidfd_ >= 0) {
    pollfd fd{live->pidfd_, POLLIN, 0};
    while (::poll(&fd, 1, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1'000'000'000))) < 0 &&
           errno == EINTR) {
    }
  }
  // The destructor signals the group again, which cannot hit a stranger because the leader is not
  // reaped before release.
  live.reset();
}

std::string LiveProcess::stderr_last_line() const { return shared_->tail.last_line(); }

bool LiveProcess::wait_stderr_end(std::chrono::milliseconds limit, std::stop_token stop) const {
  std::unique_lock lock(shared_->mutex);
  // The predicate runs with the lock held. A grandchild that keeps standard error open can use up
  // the whole limit even after the child has exited.
  return qiv::wait_for(shared_->changed, lock, std::move(stop), limit, [&] { return shared_->stderr_ended; }) ==
         WaitStatus::ready;
}

std::expected<std::optional<os::ExitStatus>, ProcessError> LiveProcess::try_wait() {
  if (pid_ <= 0) return std::unexpected(ProcessError(ProcessErrorKind::Wait, "no process"));
  while (true) {
    // Zeroed on each round: with WNOHANG a running child gives success and leaves si_pid at 0,
    // which is how the test below tells running from exited.
    siginfo_t info{};
    // WNOWAIT: the leader stays unreaped, so its group id stays ours.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(ProcessErrorKind::Wait, errno));
    }
    if (info.si_pid != pid_) return std::optional<os::ExitStatus>();
    os::ExitStatus status;
    if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      // WEXITED reports an end by exit or by signal, so here si_status holds the signal number.
      status.signal = info.si_status;
    }
    return status;
  }
}

// Relies on the O_NONBLOCK set in spawn: EAGAIN means the pipe is empty for now and ends the loop
// with true. After an end or an error, out_ended_ stays set and later calls return false at once.
bool LiveProcess::read_available() {
  std::array<char, 8192> chunk{};
  while (out_ >= 0 && !out_ended_) {
    const ssize_t n = ::read(out_, chunk.data(), chunk.size());
    if (n > 0) {
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0) read_error_ = system_error(ProcessErrorKind::Wait, errno);
    out_ended_ = true;
  }
  return false;
}

std::expected<void, ProcessError> LiveProcess::send_line(std::string_view text, std::stop_token stop,
                                                         os::Deadline deadline) {
  std::string data(text);
  data += '\n';
  return send(data, std::move(stop), deadline);
}

void LiveProcess::close_stdin() { close_fd(in_); }

std::expected<std::string, ProcessError> LiveProcess::read_to_end(std::stop_token stop, os::Deadline deadline) {
  os::StopWake wake(stop);
  while (true) {
    read_available();
    if (out_ended_) {
      // Hands the error out once and clears it.
      if (read_error_) return std::unexpected(*std::exchange(read_error_, std::nullopt));
      // The offset must go back with the buffer, or a later search would start past the new
      // contents. The returned text includes bytes kept by earlier sends and line waits.
      scanned_ = 0;
      return std::exchange(buffer_, {});
    }
    if (stop.stop_requested()) return std::unexpected(ProcessError(ProcessErrorKind::Stopped, "stopped"));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return std::unexpected(ProcessError(ProcessErrorKind::Deadline, "deadline has elapsed"));
    }
    std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), poll_timeout(deadline)) < 0 && errno != EINTR) {
      return std::unexpected(system_error(ProcessErrorKind::Wait, errno));
    }
  }
}

std::expected<os::ExitStatus, ProcessError> LiveProcess::wait_exit(std::stop_token stop, os::Deadline deadline) {
  os::StopWake wake(stop);
  while (true) {
    auto status = try_wait();
    if (!status) return std::unexpected(std::move(status).error());
    if (*status) return **status;
    if (stop.stop_requested()) return std::unexpected(ProcessError(ProcessErrorKind::Stopped, "stopped"));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return std::unexpected(ProcessError(ProcessErrorKind::Deadline, "deadline has elapsed"));
    }
    std::array<pollfd, 2> fds{{{pidfd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    int timeout = poll_timeout(deadline);
    // With no pidfd nothing signals the exit, so the wait is cut to 50 ms slices and try_wait asks
    // again. A nearer deadline keeps its shorter timeout.
    if (pidfd_ < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return std::unexpected(system_error(ProcessErrorKind::Wait, errno));
    }
  }
}

std::expected<void, ProcessError> LiveProcess::send(std::string_view bytes, std::stop_token stop,
                                                    os::Deadline deadline) {
  if (in_ < 0) return std::unexpected(system_error(ProcessErrorKind::InputClosed, EPIPE));
  std::string_view left = bytes;
  os::StopWake wake(stop);
  os::PipeSignalHold hold;
  // Writes first and looks at stop and deadline only when the pipe is full, so a short line can go
  // out even after a stop request.
  while (!left.empty()) {
    const ssize_t n = ::write(in_, left.data(), left.size());
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(ProcessError(ProcessErrorKind::Wait, "write zero"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      const int failed = errno;
      if (failed != EPIPE) return std::unexpected(system_error(ProcessErrorKind::Wait, failed));
      // A write that fails with EPIPE also raises SIGPIPE, so the hold is told of it before it
      // goes out of scope.
      hold.broke();
      return std::unexpected(system_error(ProcessErrorKind::InputClosed, failed));
    }
    if (stop.stop_requested()) return std::unexpected(ProcessError(ProcessErrorKind::Stopped, "stopped"));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      return std::unexpected(ProcessError(ProcessErrorKind::Deadline, "deadline has elapsed"));
    }
    // The child may answer before it has read everything: keep its output.
    std::array<pollfd, 3> fds{{{in_, POLLOUT, 0}, {out_ended_ ? -1 : out_, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), poll_timeout(deadline)) < 0 && errno != EINTR) {
      return std::unexpected(system_error(ProcessErrorKind::Wait, errno));
    }
    // Any event counts, hang-up included: the read then finds the end and sets out_ended_. From
    // then on the entry above is -1, or poll would return at once each time for the hung-up pipe.
    if (fds[1].revents != 0) read_available();
  }
  return {};
}

LiveLine LiveProcess::next_line(std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  os::StopWake wake(stop);
  while (true) {
    const auto feed = buffer_.find('\n', scanned_);
    // At the end of output the rest counts as a line even without a feed. It is handed out before
    // a read error is, so text received ahead of the failure is not lost.
    if (feed != std::string::npos || (out_ended_ && !buffer_.empty())) {
      std::string line = feed != std::string::npos ? buffer_.substr(0, feed) : std::move(buffer_);
      buffer_.erase(0, feed != std::string::npos ? feed + 1 : buffer_.size());
      scanned_ = 0;
      // For "one\r\ntwo" the feed is at 4, the line is "one\r" and becomes "one". A final piece
      // without a feed keeps its "\r".
      if (feed != std::string::npos && line.ends_with('\r')) line.pop_back();
      if (!utf8::is_valid(line)) {
        return LiveLine::failed(ProcessError(ProcessErrorKind::Wait, "stream did not contain valid UTF-8"));
      }
      return LiveLine::line(std::move(line));
    }
    // What has been searched is not searched again: after "half" the next search starts at offset
    // 4.
    scanned_ = buffer_.size();
    if (out_ended_) {
      if (read_error_) return LiveLine::failed(*std::exchange(read_error_, std::nullopt));
      return LiveLine::closed();
    }
    if (stop.stop_requested()) return LiveLine::failed(ProcessError(ProcessErrorKind::Stopped, "stopped"));
    if (read_available()) {
      // Looks for a feed before the clock, so a line that has just arrived is returned even when
      // the timeout is zero or has passed. At the end of output read_available gives false, and
      // the next round sorts out the rest.
      if (buffer_.find('\n', scanned_) != std::string::npos) continue;
      if (std::chrono::steady_clock::now() >= deadline) return LiveLine::timed_out();
      std::array<pollfd, 2> fds{{{out_, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), poll_timeout(deadline)) < 0 && errno != EINTR) {
        return LiveLine::failed(system_error(ProcessErrorKind::Wait, errno));
      }
    }
  }
}

}  // namespace qiv::model::cli

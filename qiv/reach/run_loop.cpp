#include "qiv/reach/run_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "qiv/core/errno_text.hpp"
#include "qiv/os/pipe_signal.hpp"
#include "qiv/os/stop_wake.hpp"

namespace qiv::reach {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::optional<Clock::time_point> deadline_after(std::chrono::duration<double> limit) {
  const auto now = Clock::now();
  // A limit past what the clock can hold waits without one.
  const double left_s = std::chrono::duration<double>(Clock::time_point::max() - now).count();
  if (!(limit.count() < left_s)) return std::nullopt;
  if (limit.count() <= 0) return now;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

int poll_ms(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Ends what is left of the child's group and reaps its leader. Only the
// group: ssh's shared-connection master has left it for a session of its
// own and must outlive the run.
void end_run(os::Child& child) {
  if (child.pid() > 0) ::kill(-child.pid(), SIGKILL);
  (void)child.wait(std::stop_token{});
  child.release_group();
}

}  // namespace

std::string SshInput::what() const { return kind == Kind::file ? file.string() : std::string("the input"); }

std::expected<CollectedRun, RunFault> run_collected(os::Command command, const SshInput& input,
                                                    std::chrono::duration<double> limit, std::stop_token stop) {
  // The file is opened before anything starts: a remote command must never
  // run on an input that could not even be read.
  int source = -1;
  if (input.kind == SshInput::Kind::file) {
    source = ::open(input.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return std::unexpected(RunFault{RunFaultKind::send, errno_text(errno)});
  }
  struct SourceGuard {
    int& fd;
    ~SourceGuard() { close_fd(fd); }
  } source_guard{source};

  command.stdin_mode = input.kind == SshInput::Kind::none ? os::Stdio::null : os::Stdio::pipe;
  auto started = os::Child::start(command);
  if (!started) return std::unexpected(RunFault{RunFaultKind::start, started.error().message});
  os::Child child = std::move(*started);
  int in = child.take_stdin();
  int out = child.take_output(os::OutputStream::out);
  int err = child.take_output(os::OutputStream::err);
  struct PipesGuard {
    int& in;
    int& out;
    int& err;
    ~PipesGuard() {
      close_fd(in);
      close_fd(out);
      close_fd(err);
    }
  } pipes_guard{in, out, err};
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);

  const auto deadline = deadline_after(limit);
  os::PipeSignalHold pipe_hold;
  os::StopWake wake(stop);
  CollectedRun run;
  std::string pending = input.kind == SshInput::Kind::bytes ? input.bytes : std::string();
  std::size_t pending_at = 0;
  bool source_done = input.kind != SshInput::Kind::file;
  std::optional<std::string> send_error;
  bool exited = false;
  std::optional<Clock::time_point> out_grace;
  std::optional<Clock::time_point> err_grace;
  std::array<char, kPipePiece> piece{};

  const auto finish_input = [&] {
    if (in < 0) return;
    if (!source_done || pending_at < pending.size()) {
      if (!send_error) send_error = "the command ended before it read all of it";
    }
    close_fd(in);
  };
  // Reads into the pending buffer from the file once it is used up.
  const auto refill = [&] {
    if (source_done || pending_at < pending.size()) return;
    pending.clear();
    pending_at = 0;
    while (true) {
      const ssize_t n = ::read(source, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        send_error = errno_text(errno);
        source_done = true;
      } else if (n == 0) {
        source_done = true;
      } else {
        pending.assign(piece.data(), static_cast<std::size_t>(n));
      }
      return;
    }
  };

  while (out >= 0 || err >= 0 || !exited) {
    if (stop.stop_requested()) {
      end_run(child);
      return std::unexpected(RunFault{RunFaultKind::stopped, "stopped"});
    }
    auto now = Clock::now();
    if (!exited && deadline && now >= *deadline) {
      end_run(child);
      return std::unexpected(RunFault{RunFaultKind::time_limit, "deadline has elapsed"});
    }
    if (exited) {
      if (out >= 0 && now >= *out_grace) close_fd(out);
      if (out < 0 && !err_grace) err_grace = now + kOutputGrace;
      if (err >= 0 && err_grace && now >= *err_grace) close_fd(err);
      if (out < 0 && err < 0) break;
    }

    std::vector<pollfd> fds;
    const auto watch = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds.push_back(pollfd{fd, events, 0});
      return static_cast<int>(fds.size() - 1);
    };
    refill();
    // All of it written (or the file failed to read, which send_error
    // keeps): the remote command sees the end of its input.
    if (in >= 0 && source_done && pending_at >= pending.size()) close_fd(in);
    const int out_at = watch(out, POLLIN);
    const int err_at = watch(err, POLLIN);
    const int in_at = watch(in, POLLOUT);
    const int exit_fd = exited ? -1 : child.exit_fd();
    const int exit_at = watch(exit_fd, POLLIN);
    watch(wake.fd(), POLLIN);

    std::optional<Clock::time_point> until = exited ? earlier(out >= 0 ? out_grace : std::nullopt, err_grace) : deadline;
    int timeout = poll_ms(now, until);
    // Without a pidfd (an old kernel) the exit is looked for every 50 ms.
    if (!exited && exit_fd < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      const int error = errno;
      end_run(child);
      return std::unexpected(RunFault{RunFaultKind::wait, errno_text(error)});
    }

    const auto ready = [&](int at) { return at >= 0 && fds[static_cast<std::size_t>(at)].revents != 0; };
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out : err;
      if (!ready(i == 0 ? out_at : err_at)) continue;
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(piece.data(), static_cast<std::size_t>(n));
      } else {
        // The end of the stream, or an error reading it: what was read stays.
        close_fd(fd);
      }
    }
    if (ready(in_at) && in >= 0) {
      if (pending_at < pending.size()) {
        const ssize_t n = ::write(in, pending.data() + pending_at, pending.size() - pending_at);
        if (n > 0) {
          pending_at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          if (errno == EPIPE) pipe_hold.broke();
          send_error = errno_text(errno);
          close_fd(in);
        }
      } else if ((fds[static_cast<std::size_t>(in_at)].revents & (POLLERR | POLLHUP)) != 0) {
        send_error = "the command ended before it read all of it";
        close_fd(in);
      }
    }
    if (!exited && (exit_fd < 0 || ready(exit_at))) {
      auto status = child.wait(std::stop_token{}, Clock::now());
      if (!status && status.error().kind != os::ProcessErrorKind::Deadline) {
        end_run(child);
        return std::unexpected(RunFault{RunFaultKind::wait, status.error().message});
      }
      if (status) {
        exited = true;
        run.status = *status;
        finish_input();
        out_grace = Clock::now() + kOutputGrace;
      }
    }
  }
  end_run(child);
  run.send_error = std::move(send_error);
  return run;
}

}  // namespace qiv::reach

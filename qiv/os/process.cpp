#include "qiv/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "qiv/core/errno_text.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/process_group.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/os/stop_wake.hpp"

extern char** environ;

namespace qiv::os {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

ProcessError start_error(std::string_view program, int error) {
  return ProcessError(error == ENOENT ? ProcessErrorKind::NotFound : ProcessErrorKind::Start,
                      "could not run " + std::string(program) + ": " + errno_text(error));
}

ProcessError stopped_error() { return ProcessError(ProcessErrorKind::Stopped, "stopped"); }
ProcessError deadline_error() { return ProcessError(ProcessErrorKind::Deadline, "deadline has elapsed"); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The keeper's life once the program is started below it: it reports the
// program's pid and, once the program has ended, its wait status, and reaps
// everything that comes to it until nothing is left. Only async-signal-safe
// calls: it is a copy of a process with threads.
[[noreturn]] void keep_descendants(pid_t program, int status_fd) {
  ::prctl(PR_SET_NAME, kKeeperName.data(), 0UL, 0UL, 0UL);
  [[maybe_unused]] auto w = ::write(status_fd, &program, sizeof program);
  // None of the program's descriptors stays open here: a pipe the keeper
  // held would never end for its reader, a folder never be let go.
  if (status_fd > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(status_fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(status_fd + 1), ~0U, 0U);
  [[maybe_unused]] auto c = ::chdir("/");
  bool reported = false;
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::_exit(0);  // no child is left
    }
    if (got == program && !reported) {
      [[maybe_unused]] auto s = ::write(status_fd, &status, sizeof status);
      ::close(status_fd);
      reported = true;
    }
  }
}

bool executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Milliseconds for poll until the deadline (rounded up), -1 for none.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

bool passed(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }


// Collects one stream's bytes and hands on whole lines.
struct LineBuffer {
  std::string bytes;

  void emit(const LineSink& sink, OutputStream stream, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (sink) sink(stream, utf8::decode_lossy(line));
  }

  void add(const LineSink& sink, OutputStream stream, std::string_view chunk) {
    bytes.append(chunk);
    std::size_t start = 0;
    while (true) {
      const auto feed = bytes.find('\n', start);
      if (feed == std::string::npos) break;
      emit(sink, stream, std::string_view(bytes).substr(start, feed - start));
      start = feed + 1;
    }
    bytes.erase(0, start);
    // A line without end is handed on in pieces, each cut before a UTF-8
    // continuation byte so no character is split.
    while (bytes.size() > kMaxOutputLineBytes) {
      std::size_t cut = kMaxOutputLineBytes;
      for (int back = 0; back < 3 && cut > 0 && utf8::is_continuation_byte(bytes[cut]); ++back) --cut;
      emit(sink, stream, std::string_view(bytes).substr(0, cut));
      bytes.erase(0, cut);
    }
  }

  void finish(const LineSink& sink, OutputStream stream) {
    if (!bytes.empty()) emit(sink, stream, bytes);
    bytes.clear();
  }
};

}  // namespace

std::vector<std::string> child_environment(const Command& command) {
  const auto& changes = command.env;
  std::vector<std::string> out;
  if (command.env_base == EnvironmentBase::program) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (is_secret_variable(entry)) continue;
      const std::string name(entry.substr(0, entry.find('=')));
      if (changes.contains(name)) continue;
      out.emplace_back(entry);
    }
  } else {
    for (const auto& name : command.env_pass) {
      if (changes.contains(name) || is_own_secret_variable(name)) continue;
      if (const char* value = std::getenv(name.c_str()); value != nullptr) out.push_back(name + "=" + value);
    }
  }
  // A change is the caller's own choice (a plugin's settings name the token
  // its server needs), so only the program's own secrets are kept from it.
  for (const auto& [name, value] : changes) {
    if (value && !is_own_secret_variable(name)) out.push_back(name + "=" + *value);
  }
  return out;
}

std::optional<std::filesystem::path> find_program(std::string_view name, const ProgramLookup& lookup) {
  if (name.empty()) return std::nullopt;
  std::error_code ec;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path = lookup.base.empty() ? std::filesystem::path(name) : lookup.base / std::string(name);
    const bool found = lookup.executable ? executable_file(path) : std::filesystem::exists(path, ec);
    if (!found) return std::nullopt;
    return path;
  }
  auto found_in = [&](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
    if (dir.empty() && lookup.executable) return std::nullopt;
    auto candidate = dir.empty() ? std::filesystem::path(name) : dir / std::string(name);
    if (lookup.executable ? executable_file(candidate) : std::filesystem::is_regular_file(candidate, ec)) {
      return candidate;
    }
    return std::nullopt;
  };
  if (lookup.folders) {
    for (const auto& dir : *lookup.folders) {
      if (auto found = found_in(dir)) return found;
    }
    return std::nullopt;
  }
  std::string_view dirs;
  if (lookup.search_path) {
    dirs = *lookup.search_path;
  } else {
    const char* env = std::getenv("PATH");
    dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  }
  while (true) {
    const auto colon = dirs.find(':');
    if (auto found = found_in(std::filesystem::path(dirs.substr(0, colon)))) return found;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> search_path) {
  return find_program(name, ProgramLookup{.search_path = search_path});
}

void exec_reporting(const char* cwd, const char* path, char* const* argv, char* const* envp, int report) {
  if (cwd[0] == '\0' || ::chdir(cwd) == 0) ::execve(path, argv, envp);
  const int failed = errno;
  [[maybe_unused]] auto w = ::write(report, &failed, sizeof failed);
  ::_exit(127);
}

std::expected<SpawnedChild, ProcessError> spawn_piped(const Command& command, const std::filesystem::path& program) {
  // Everything the child uses is made before forking: after fork only
  // async-signal-safe calls are made.
  const std::string path = program.string();
  std::vector<std::string> arg_texts;
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  int keeper[2] = {-1, -1};
  const bool kept = command.keep_descendants && !command.die_with_parent;
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, report, keeper}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((command.stdin_mode == Stdio::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (command.stdout_mode == Stdio::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (command.stderr_mode == Stdio::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0 ||
      (kept && ::pipe2(keeper, O_CLOEXEC) != 0)) {
    const int failed = errno;
    close_all();
    return std::unexpected(start_error(command.program, failed));
  }
  if (command.pass_fds.size() > kMaxPassedDescriptors) {
    close_all();
    return std::unexpected(start_error(command.program, E2BIG));
  }
  std::array<std::pair<int, int>, kMaxPassedDescriptors> passed{};
  std::copy(command.pass_fds.begin(), command.pass_fds.end(), passed.begin());
  const std::size_t passed_count = command.pass_fds.size();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (command.die_with_parent) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    } else {
      ::setsid();  // a session of its own, which is also its own group
    }
    if (kept) {
      ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL);
      sigset_t all;
      sigfillset(&all);
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
      // An ignored SIGCHLD would reap its children before it could report.
      struct sigaction reap_default {};
      reap_default.sa_handler = SIG_DFL;
      ::sigaction(SIGCHLD, &reap_default, nullptr);
      const pid_t below = ::_Fork();
      if (below < 0) {
        const int failed = errno;
        [[maybe_unused]] auto w = ::write(report[1], &failed, sizeof failed);
        ::_exit(127);
      }
      if (below > 0) keep_descendants(below, keeper[1]);
      // The program leads a session and group of its own, below the keeper.
      ::setsid();
    }
    // Blocked signals and ignored dispositions would pass to the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    auto wire = [&](Stdio mode, int target, int pipe_end) {
      if (mode == Stdio::pipe) {
        ::dup2(pipe_end, target);
      } else if (mode == Stdio::null && null_fd >= 0) {
        ::dup2(null_fd, target);
      }
    };
    wire(command.stdin_mode, 0, in_pipe[0]);
    wire(command.stdout_mode, 1, out_pipe[1]);
    wire(command.stderr_mode, 2, err_pipe[1]);
    // Descriptors some library opened without close-on-exec stay ours.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // Copied out of the way first, so that no target overwrites a source
    // still to be passed; the copies close on exec.
    std::array<int, kMaxPassedDescriptors> held{};
    for (std::size_t i = 0; i < passed_count; ++i) held[i] = ::fcntl(passed[i].first, F_DUPFD_CLOEXEC, 64);
    for (std::size_t i = 0; i < passed_count; ++i) {
      if (held[i] < 0 || ::dup2(held[i], passed[i].second) < 0) {
        const int failed = errno;
        [[maybe_unused]] auto w = ::write(report[1], &failed, sizeof failed);
        ::_exit(127);
      }
    }
    exec_reporting(cwd.c_str(), path.c_str(), argv.data(), envp.data(), report[1]);
  }
  const int fork_errno = errno;
  if (null_fd >= 0) ::close(null_fd);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report[1]);
  close_fd(keeper[1]);
  if (pid < 0) {
    close_all();
    return std::unexpected(start_error(command.program, fork_errno));
  }
  // Both sides set the group, so no signal finds the child in ours. A
  // detached child makes its own session, which a group set here would stop.
  if (command.die_with_parent) ::setpgid(pid, pid);
  // Ours to reap, never the subreaper's, even while it waits unreaped.
  note_own_child(pid);

  int failed = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof failed)) {
    close_all();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }  // it exited with 127 of its own
    return std::unexpected(start_error(command.program, failed));
  }
  pid_t program_pid = pid;
  if (kept) {
    // Written before the keeper let go of the report pipe, so it is there.
    do {
      got = ::read(keeper[0], &program_pid, sizeof program_pid);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof program_pid)) {
      close_all();
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(start_error(command.program, ECHILD));
    }
    note_keeper(pid);
  }
  return SpawnedChild{.pid = pid,
                      .in = in_pipe[1],
                      .out = out_pipe[0],
                      .err = err_pipe[0],
                      .program = program_pid,
                      .status = keeper[0]};
}

std::expected<Child, ProcessError> Child::start(const Command& command) {
  const auto program = find_program(command.program);
  if (!program) return std::unexpected(start_error(command.program, ENOENT));
  const auto spawned = QIV_TRY(spawn_piped(command, *program));
  Child child;
  child.pid_ = spawned.pid;
  child.in_ = spawned.in;
  child.out_ = spawned.out;
  child.err_ = spawned.err;
  child.pidfd_ = pidfd_open(spawned.pid);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

Child::~Child() {
  if (pid_ > 0 && !reaped_) end_group();
  close_pipes();
  close_fd(pidfd_);
}

void Child::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::reap() {
  if (pid_ <= 0 || reaped_) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::expected<void, ProcessError> Child::read_lines(const LineSink& sink, std::stop_token stop, Deadline deadline) {
  LineBuffer out_lines;
  LineBuffer err_lines;
  auto drained = read_chunks(
      [&](OutputStream stream, std::string_view bytes) {
        (stream == OutputStream::out ? out_lines : err_lines).add(sink, stream, bytes);
      },
      std::move(stop), deadline);
  if (!drained) return drained;
  out_lines.finish(sink, OutputStream::out);
  err_lines.finish(sink, OutputStream::err);
  return {};
}

std::expected<void, ProcessError> Child::read_chunks(const ChunkSink& sink, std::stop_token stop, Deadline deadline) {
  StopWake wake(stop);
  std::array<char, 8192> chunk{};
  while (out_ >= 0 || err_ >= 0) {
    if (stop.stop_requested()) return std::unexpected(stopped_error());
    if (passed(deadline)) return std::unexpected(deadline_error());
    std::array<pollfd, 3> fds{{{out_, POLLIN, 0}, {err_, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError(ProcessErrorKind::Wait, errno_text(errno)));
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      const auto stream = i == 0 ? OutputStream::out : OutputStream::err;
      if (fd < 0 || fds[static_cast<std::size_t>(i)].revents == 0) continue;
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        if (sink) sink(stream, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        continue;
      }
      // The end of the stream, or an error reading it: the stream ends.
      close_fd(fd);
    }
  }
  return {};
}

std::expected<ExitStatus, ProcessError> Child::wait(std::stop_token stop, Deadline deadline) {
  if (pid_ <= 0) return std::unexpected(ProcessError(ProcessErrorKind::Wait, "no process"));
  StopWake wake(stop);
  while (true) {
    siginfo_t info{};
    // WNOWAIT: the leader stays unreaped, so its group id stays ours.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcessError(ProcessErrorKind::Wait, errno_text(errno)));
    }
    if (info.si_pid == pid_) {
      ExitStatus status;
      if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
      } else {
        status.signal = info.si_status;
      }
      return status;
    }
    if (stop.stop_requested()) return std::unexpected(stopped_error());
    if (passed(deadline)) return std::unexpected(deadline_error());
    std::array<pollfd, 2> fds{{{pidfd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    // Without a pidfd (an old kernel) the wait looks again every 50 ms.
    int timeout = poll_timeout(deadline);
    if (pidfd_ < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      return std::unexpected(ProcessError(ProcessErrorKind::Wait, errno_text(errno)));
    }
  }
}

void Child::end_group() {
  if (pid_ <= 0 || reaped_) return;
  ProcessGroup::attach(pid_).kill_and_close();
  reaped_ = true;
}

void Child::release_group() { reap(); }

ProcessGroup Child::take_group() {
  if (pid_ <= 0 || reaped_) return ProcessGroup();
  reaped_ = true;  // the group reaps the leader now
  return ProcessGroup::attach(pid_);
}

int Child::take_stdin() { return std::exchange(in_, -1); }

int Child::take_output(OutputStream stream) { return std::exchange(stream == OutputStream::out ? out_ : err_, -1); }

void Child::detach() {
  if (pid_ <= 0 || reaped_) return;
  close_pipes();
  close_fd(pidfd_);
  std::thread([pid = pid_] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  reaped_ = true;  // the reaper owns it now
}

std::expected<ExitStatus, ProcessError> run(const Command& command, const LineSink& sink, std::stop_token stop,
                                            Deadline deadline) {
  auto child = QIV_TRY(Child::start(command));
  auto drained = child.read_lines(sink, stop, deadline);
  if (!drained) return std::unexpected(std::move(drained).error());  // the Child ends the group
  auto status = QIV_TRY(child.wait(stop, deadline));
  child.release_group();
  return status;
}

}  // namespace qiv::os

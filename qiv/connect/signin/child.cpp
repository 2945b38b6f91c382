/*
 * Runs one sign-in tool as a child process with piped streams and ends it together with its
 * process group. start() spawns it; the caller then reads output, writes the input and asks for
 * the exit, and finishes with stop(), which tells whether the end was confirmed. A descriptor of
 * -1 means closed throughout, so closing twice is harmless and poll skips it. The destructor kills
 * a group that is still held.
 */
#include "qiv/connect/signin/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "qiv/core/owned_file.hpp"
#include "qiv/os/pipe_signal.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/os/stop_wake.hpp"

namespace qiv::connect {
namespace {

using namespace std::chrono_literals;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Starts from an empty environment, so a variable of this process reaches the tool only if it is
// listed here.
os::Command sign_in_command(const std::filesystem::path& program, std::vector<std::string> args) {
  return os::Command{.program = program.string(),
                     .args = std::move(args),
                     .env_base = os::EnvironmentBase::empty,
                     .env_pass = {"HOME", "PATH", "TMPDIR", "LANG", "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"},
                     .env = {{"DISABLE_UPDATES", "1"}},
                     // The group, not the starting thread, decides when it ends.
                     .die_with_parent = false};
}

std::expected<SignInChild, os::ProcessError> SignInChild::start(os::Command command, os::GroupEmptyCheck empty) {
  // Set again for commands that were not built by sign_in_command.
  command.die_with_parent = false;
  const auto program = os::find_program(command.program);
  if (!program) {
    return std::unexpected(os::ProcessError{os::ProcessErrorKind::NotFound, command.program + ": not found"});
  }
  auto spawned = os::spawn_piped(command, *program);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  // From here on the object owns the descriptors, so its destructor closes them however this
  // function ends.
  SignInChild child;
  child.pid_ = spawned->pid;
  child.in_ = spawned->in;
  child.out_ = spawned->out;
  child.err_ = spawned->err;
  child.group_ = os::ProcessGroup::attach(spawned->pid);
  child.pidfd_ = os::pidfd_open(spawned->pid);
  child.empty_ = std::move(empty);
  // A read that finds nothing must return at once, or one quiet stream would hold up the other.
  for (int fd : {child.out_, child.err_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return child;
}

// Leaves -1 behind in the source, so its destructor closes nothing that now belongs to the new
// object.
SignInChild::SignInChild(SignInChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      group_(std::move(other.group_)),
      empty_(std::move(other.empty_)) {}

SignInChild::~SignInChild() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (group_.holds()) group_.kill_and_close();
  close_fd(pidfd_);
}

// Reads once, at most kSignInChunkBytes. EAGAIN and EINTR leave the stream open for a later round.
void SignInChild::read_one(int& fd, os::OutputStream stream, std::vector<SignInChunk>& chunks) {
  std::array<char, kSignInChunkBytes> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got > 0) {
    chunks.push_back({stream, std::string(buffer.data(), static_cast<std::size_t>(got))});
  } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
    // The end, or a read error: the stream is over either way.
    close_fd(fd);
  }
}

// Returns after the first round that brought output. An empty result means that the time ran out,
// a stop was requested or poll failed.
std::vector<SignInChunk> SignInChild::read(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::vector<SignInChunk> chunks;
  const os::StopWake wake(stop);
  while (chunks.empty() && output_open() && !stop.stop_requested()) {
    std::array<pollfd, 3> fds{{{out_, POLLIN, 0}, {err_, POLLIN, 0}, {wake.fd(), POLLIN, 0}}};
    // Rounded up, since 0.4 ms cut down to 0 would end the wait early. The cap only splits long
    // waits: 90 s becomes polls of 60 s and 30 s.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // A timeout of 0 means the deadline has passed and this poll was the last look; otherwise an
      // interrupted or capped wait goes round again.
      if (timeout == 0) break;
      continue;
    }
    // Both streams once each round, so neither waits behind the other.
    if (fds[0].revents != 0) read_one(out_, os::OutputStream::out, chunks);
    if (fds[1].revents != 0) read_one(err_, os::OutputStream::err, chunks);
  }
  if (!output_open() && chunks.empty() && !stop.stop_requested()) {
    // Nothing left to read: the wait still lasts until the tick.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A tool can close both streams and live on; without this wait a caller that reads in a loop
    // would spin.
    if (left.count() > 0) {
      pollfd pw{wake.fd(), POLLIN, 0};
      ::poll(&pw, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    }
  }
  return chunks;
}

// Empty while the child runs, its exit code after a normal exit, and -1 when a signal ended it.
std::expected<std::optional<int>, os::ProcessError> SignInChild::exited() const {
  siginfo_t info{};
  // WNOWAIT: the leader stays unreaped, so its group id stays ours.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Already reaped and the group let go: the child is over, but its status can no longer be
    // learned.
    if (errno == ECHILD && !group_.holds()) return std::optional<int>(-1);
    return std::unexpected(os::ProcessError{os::ProcessErrorKind::Wait, std::strerror(errno)});
  }
  // With WNOHANG, waitid also succeeds when nothing has exited, and then the zeroed si_pid stays
  // 0.
  if (info.si_pid == 0) return std::optional<int>();
  return std::optional<int>(info.si_code == CLD_EXITED ? info.si_status : -1);
}

bool SignInChild::write_input(std::string_view bytes) {
  if (in_ < 0) return false;
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the whole process, so
  // the hold must be in place before the write.
  os::PipeSignalHold hold;
  if (write_all(in_, bytes)) return true;
  if (errno == EPIPE) hold.broke();
  return false;
}

void SignInChild::close_input() { close_fd(in_); }

// True only when both the group and the child itself were seen to end; any doubt gives false, even
// after the kills below.
bool SignInChild::stop() {
  close_fd(in_);
  if (group_.holds()) group_.terminate();
  // The child's own exit, watched while the group is waited for.
  std::atomic<bool> child_exited{pidfd_ < 0 && pid_ < 0};
  std::jthread child_wait;
  // A pidfd turns readable when its process exits, reaped or not. The watch has its own thread,
  // because stop_group runs meanwhile, and gives up after one second.
  if (pidfd_ >= 0) {
    child_wait = std::jthread([this, &child_exited] {
      pollfd p{pidfd_, POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + 1s;
      while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) {
          child_exited = true;
          return;
        }
        // 0 means the second is over and child_exited stays false; only an interrupted poll tries
        // again, with the time left.
        if (ready == 0 || errno != EINTR) return;
      }
    });
  }
  const auto group_stopped = os::stop_group(group_, empty_);
  // The thread uses a local flag and this object, so it must be finished before the flag is
  // judged.
  if (child_wait.joinable()) child_wait.join();
  if (!group_stopped && group_.holds()) group_.kill_and_close();
  // A last resort for a child not seen to exit; its death is not awaited, so the answer remains
  // false.
  if (!child_exited && pid_ > 0) ::kill(pid_, SIGKILL);
  return group_stopped.has_value() && child_exited;
}

}  // namespace qiv::connect

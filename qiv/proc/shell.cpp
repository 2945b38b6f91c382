/*
 * Obtains the environment that child processes will get by running the user's shell once as a
 * login shell and parsing what it prints after a marker. The marker command and the parser are two
 * halves of one format, so a change to either must be matched in the other. ShellEnvironment wraps
 * this in a small state machine, held in a shared State under one mutex: empty, capturing, filled.
 * The first request starts a detached thread, later ones wait for its result, and a failed capture
 * is replaced by the program's own variables.
 */
#include "qiv/proc/shell.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "qiv/core/log.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_group.hpp"

// POSIX leaves this declaration to the program; no header is sure to provide it.
extern char** environ;

namespace qiv::proc {

namespace {

constexpr std::string_view kShellLogTarget = "qiv_proc::shell";

}  // namespace

std::string environment_capture_command() {
  // The doubled backslashes reach the shell as \n, which its printf turns into line feeds. The
  // leading one puts the marker on a line of its own even when a start-up file printed text
  // without a final line feed.
  return "printf '\\n" + std::string(kEnvironmentMarker) + "\\n'; /usr/bin/env -0";
}

std::filesystem::path shell_from_environment() {
  const char* shell = std::getenv("SHELL");
  // An empty SHELL fails this test too, since its first character is the terminating NUL.
  if (shell != nullptr && shell[0] == '/') return shell;
  return "/bin/sh";
}

std::optional<Environment> parse_environment_output(std::string_view output) {
  const std::string marker = "\n" + std::string(kEnvironmentMarker) + "\n";
  const auto at = output.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + marker.size());
  Environment out;
  bool has_path = false;
  while (true) {
    // env -0 ends each entry with NUL, so values may contain line feeds. The piece after the last
    // NUL is empty and drops out for want of an "=".
    const auto nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && eq != 0) {
      const std::string_view name = piece.substr(0, eq);
      // The four names describe the capturing shell itself, not the processes that get the result.
      // The secret check sees the whole entry, name and value.
      if (name != "_" && name != "PWD" && name != "SHLVL" && name != "OLDPWD" && !is_secret_variable(piece)) {
        if (name == "PATH") has_path = true;
        // Only the first "=" splits, so A=b=c gives the name A and the value b=c.
        out.emplace_back(utf8::decode_lossy(name), utf8::decode_lossy(piece.substr(eq + 1)));
      }
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (out.empty() || !has_path) return std::nullopt;
  return out;
}

// Unlike the parser, this keeps PWD, SHLVL and the like, and copies the bytes without decoding
// them.
Environment own_environment() {
  Environment out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || is_secret_variable(entry)) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

Environment project_environment(Environment base) {
  // A BROWSER already in the base stays in the list; the appended pair wins because later pairs
  // do.
  base.emplace_back("BROWSER", "none");
  return base;
}

std::optional<Environment> capture_login_environment(const std::filesystem::path& shell,
                                                     std::chrono::milliseconds limit) {
  os::Command command{.program = shell.string(),
                      .args = {"-i", "-l", "-c", environment_capture_command()},
                      .stdin_mode = os::Stdio::null,
                      .stdout_mode = os::Stdio::pipe,
                      .stderr_mode = os::Stdio::null,
                      .die_with_parent = false};
  auto spawned = os::spawn_piped(command, shell);
  if (!spawned) return std::nullopt;
  // Whatever it started ends with the group when this returns.
  os::ProcessGroup group = os::ProcessGroup::attach(spawned->pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  std::array<char, 8192> chunk{};
  bool ended = false;
  while (!ended) {
    // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait instead of ending early at 0.
    // Stopping at zero also keeps a negative timeout, which means wait forever, away from poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{spawned->out, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupting signal goes back to the top, where the time left is worked out
    // again from the fixed deadline.
    if (ready <= 0) continue;
    const ssize_t n = ::read(spawned->out, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ended = true;
    } else {
      output.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(spawned->out);
  if (!ended) return std::nullopt;  // the group, and so the shell, is killed on the way out
  return parse_environment_output(output);
}

ShellEnvironment::ShellEnvironment(std::filesystem::path shell, EnvironmentCapture capture,
                                   std::chrono::milliseconds limit)
    : shell_(std::move(shell)), capture_(std::move(capture)), limit_(limit) {}

// The lock is held from the phase check until the wait, so a new capture cannot publish its result
// before this caller has noted the count it waits on.
std::optional<Environment> ShellEnvironment::environment(std::stop_token stop) const {
  std::unique_lock lock(state_->mutex);
  if (state_->phase == Phase::filled) return state_->cached;
  if (state_->phase == Phase::empty) {
    state_->phase = Phase::capturing;
    state_->stale = false;
    // The capture owns what it uses, so a caller that stops waiting leaves it
    // to finish for the others.
    std::thread([state = state_, shell = shell_, capture = capture_, limit = limit_] {
      auto captured = capture(shell, limit);
      if (!captured) {
        log::warn(kShellLogTarget, "could not read the environment of " + shell.string() + "; processes get QIV's own");
        captured = own_environment();
      }
      {
        std::lock_guard guard(state->mutex);
        // Set even when the capture went stale: the callers already waiting still get this result,
        // while the cache stays empty and the next request captures again.
        state->last = std::move(*captured);
        ++state->finished;
        if (state->stale) {
          state->phase = Phase::empty;
        } else {
          state->phase = Phase::filled;
          state->cached = state->last;
        }
      }
      // Several callers may be waiting, hence all are woken, and only after the guard is gone so
      // that they can take the mutex.
      state->changed.notify_all();
    }).detach();
  }
  // With 3 captures finished, this caller waits for the count to reach 4. A count, unlike the
  // phase, still shows the end of a capture that went stale and put the phase back to empty.
  const std::uint64_t before = state_->finished;
  if (!qiv::wait(state_->changed, lock, std::move(stop), [&] { return state_->finished > before; })) {
    return std::nullopt;
  }
  // Not the cached copy, which a stale capture leaves empty.
  return state_->last;
}

// Can be const because the state sits behind a pointer. With nothing cached and nothing running
// there is nothing to do.
void ShellEnvironment::forget() const {
  std::lock_guard lock(state_->mutex);
  if (state_->phase == Phase::filled) {
    state_->phase = Phase::empty;
    state_->cached.clear();
  } else if (state_->phase == Phase::capturing) {
    state_->stale = true;
  }
}

}  // namespace qiv::proc

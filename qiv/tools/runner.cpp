/*
 * Starts one child process, collects both of its output streams and decides how the run ended.
 * Both public functions go through run_child, where `contained` decides whether the stop token is
 * heeded and whether the child's group must be emptied afterwards. The steps run in a fixed order:
 * spawn, attach the group, poll until a stop, an exit or the limit, end or release the group, then
 * drain the pipes. The child is only observed while waiting and not reaped, so its pid cannot pass
 * to another process before the group is dealt with.
 */
#include "qiv/tools/runner.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

#include "qiv/core/utf8.hpp"
#include "qiv/os/process.hpp"
#include "qiv/os/process_group.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/os/stop_wake.hpp"
#include "qiv/core/unique_fd.hpp"

extern char** environ;

namespace qiv::tools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 8192;
constexpr auto kGrace = std::chrono::seconds(2);

// Reads what is there; false once the stream has ended (or failed).
bool read_into(UniqueFd& pipe, CappedStream& into) {
  std::array<char, kChunk> chunk{};
  const ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    // Resetting makes get() negative, which takes the stream out of later polls and marks it as
    // properly ended when the texts are chosen.
    pipe.reset();
    return false;
  }
  into.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  return true;
}

int poll_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  // The cast drops fractions, so one is added to keep poll from waking just before the deadline:
  // 1.4 ms left waits 2 ms. Long waits are cut to a minute, after which the caller's loop computes
  // the rest anew.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// The leader's exit status without reaping it (the group owns that).
std::optional<std::int32_t> exited_code(pid_t pid, bool block, bool& failed) {
  siginfo_t info{};
  int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    failed = true;
    return std::nullopt;
  }
  // With WNOHANG, waitid also succeeds when the child is still running and then leaves si_pid at
  // zero, which is why info is zeroed first.
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  // A child killed by SIGKILL, signal 9, gives 137.
  return 128 + info.si_status;  // ended by a signal, as a shell reports it
}

ProcessResult run_child(const ProcessSpec& spec, bool contained, std::stop_token stop) {
  ProcessOutput out;
  out.command.push_back(utf8::decode_lossy(spec.program.string()));
  for (const auto& a : spec.args) out.command.push_back(a);

  os::Command command{.program = spec.program.string(), .args = spec.args, .cwd = spec.cwd};
  if (spec.env) {
    // Every inherited name is first marked for removal with nullopt, then the given pairs are
    // written over the marks. Reversing the two steps would remove given names that the program
    // also has.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      command.env[std::string(entry.substr(0, entry.find('=')))] = std::nullopt;
    }
    for (const auto& [name, value] : *spec.env) command.env[name] = value;
  }
  auto spawned = os::spawn_piped(command, spec.program);
  if (!spawned) {
    return std::unexpected(
        ProcessFailure{ToolError::tool_unavailable(out.command.front(), spawned.error().full_text()), false});
  }
  UniqueFd out_pipe(spawned->out);
  UniqueFd err_pipe(spawned->err);
  // Closing our end at once lets a child that reads its input see the end of it instead of waiting
  // for ever.
  if (spawned->in >= 0) ::close(spawned->in);
  const pid_t pid = spawned->pid;
  os::ProcessGroup group = os::ProcessGroup::attach(pid);
  if (!group.holds() && contained) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(ProcessFailure{ToolError::tool("could not attach contained process cleanup"), true});
  }
  // Turns readable when the child ends, so the exit wakes poll even while some other process holds
  // the pipes open.
  UniqueFd pidfd(os::pidfd_open(pid));

  CappedStream out_text(spec.output_cap), err_text(spec.output_cap);
  os::StopWake wake(contained ? stop : std::stop_token{});
  const std::optional<Clock::time_point> limit =
      spec.timeout ? std::optional(Clock::now() + *spec.timeout) : std::nullopt;
  std::optional<std::int32_t> code;
  bool timed_out = false, cancelled = false, wait_failed = false;
  for (;;) {
    // The fixed order: a stop, then the exit, then the limit.
    if (contained && stop.stop_requested()) {
      cancelled = true;
      break;
    }
    code = exited_code(pid, false, wait_failed);
    if (code || wait_failed) break;
    if (limit && Clock::now() >= *limit) {
      // An exit that came with the limit counts as the exit.
      code = exited_code(pid, false, wait_failed);
      if (code || wait_failed) break;
      timed_out = true;
      break;
    }
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    for (int fd : {out_pipe.get(), err_pipe.get(), pidfd.get(), wake.fd()}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), n, poll_ms(limit));
    if (ready < 0 && errno != EINTR) {
      wait_failed = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // Matched by descriptor and not by position, since positions shift once a stream has ended.
      // The pidfd and the wake need no handling here: they only bring the loop back to its checks.
      if (fds[i].fd == out_pipe.get()) read_into(out_pipe, out_text);
      else if (fds[i].fd == err_pipe.get()) read_into(err_pipe, err_text);
    }
  }
  if (timed_out || cancelled) {
    if (contained) {
      group.terminate();
    } else {
      group.kill_and_close();
    }
    bool ignored = false;
    // The status is dropped, so `code` stays empty and the result reads 124 or 130 even though the
    // child has an exit status by now.
    if (group.holds()) exited_code(pid, true, ignored);
  }
  if (contained) {
    auto stopped = os::stop_group(group);
    if (!stopped) {
      group.kill_and_close();
      return std::unexpected(ProcessFailure{
          ToolError::tool("contained process cleanup failed: " + stopped.error().full_text()), true});
    }
  } else if (!timed_out) {
    group.release();
  }

  // What is still in the pipes; a stream whose writers outlive the grace
  // (a process the plain run left running) counts as empty.
  const auto grace = Clock::now() + kGrace;
  while (out_pipe.get() >= 0 || err_pipe.get() >= 0) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    for (int fd : {out_pipe.get(), err_pipe.get()}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), n, poll_ms(grace));
    if (ready == 0 || (ready < 0 && errno != EINTR)) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_pipe.get()) read_into(out_pipe, out_text);
      else if (fds[i].fd == err_pipe.get()) read_into(err_pipe, err_text);
    }
  }
  out.stdout_text = out_pipe.get() >= 0 ? std::string() : out_text.text();
  out.stderr_text = err_pipe.get() >= 0 ? std::string() : err_text.text();
  if (timed_out) {
    // Puts the note on a line of its own, and it is added after the cap was applied, so it is
    // never cut.
    if (!out.stderr_text.empty() && out.stderr_text.back() != '\n') out.stderr_text += '\n';
    out.stderr_text += timeout_note(*spec.timeout);
  }
  out.exit_code = code ? *code : timed_out ? 124 : cancelled ? 130 : -1;
  return out;
}

}  // namespace

void CappedStream::append(std::string_view bytes) {
  kept_.append(bytes);
  if (cap_ && kept_.size() > *cap_) {
    // With a cap of 3, "ab" followed by "cde" makes five bytes: two are cut from the front, "cde"
    // stays and dropped_ grows by 2. A cap of 0 keeps nothing but still counts.
    const std::size_t cut = kept_.size() - *cap_;
    kept_.erase(0, cut);
    dropped_ += cut;
  }
}

std::string CappedStream::text() const {
  // Decoding waits until the whole text is asked for, so a character split between two reads stays
  // whole; only the cut at the front can break one.
  std::string t = utf8::decode_lossy(kept_);
  if (dropped_ == 0) return t;
  return "[" + std::to_string(dropped_) + " earlier bytes not kept]\n" + t;
}

std::string timeout_note(std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: a limit of 900 ms reads "0s".
  return "(killed after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
         "s timeout)";
}

ProcessResult process_run(const ProcessSpec& spec) { return run_child(spec, false, std::stop_token{}); }

ProcessResult contained_process_run(const ProcessSpec& spec, std::stop_token stop) {
  return run_child(spec, true, std::move(stop));
}

}  // namespace qiv::tools

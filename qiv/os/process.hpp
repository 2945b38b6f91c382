// Child processes: the one way the program starts another program.
//
// A child is started from an argument vector, never through a shell (unless
// running a shell is the job and the caller names one). It leads its own
// process group, so ending it ends everything it started and did not move
// elsewhere; it dies with the thread that started it (PR_SET_PDEATHSIG)
// unless it is detached; and its environment is the program's own with
// every secret-looking variable removed, or only what the caller names
// (child_environment).
//
//   Command command{.program = "codex", .args = {"login"}};
//   auto child = QIV_TRY(Child::start(command));
//   auto drained = child.read_lines([&](OutputStream, std::string_view line) { show(line); }, stop, deadline);
//   auto status = QIV_TRY(child.wait(stop, deadline));   // the leader's exit, group untouched
//   if (!status.success()) child.end_group();
//
// Output is read to its end whatever the caller does with it, so a talkative
// child never blocks on a full pipe; bytes that are not UTF-8 are decoded
// lossily and never stop the reading.
//
// A Child that is destroyed ends its whole group (SIGKILL) and reaps its
// leader. The program reaps its own children, also detached ones (it may run
// as process 1 in a container, where nothing else does); a group's leader is
// reaped only after the group has been ended, so its id cannot be reused
// for another group meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/error.hpp"
#include "qiv/os/limits.hpp"

namespace qiv::os {

enum class ProcessErrorKind {
  NotFound,     // the program is not on the search path / the path does not exist
  Start,        // the system refused to start it (fork, exec, pipes)
  Wait,         // waiting for it failed
  InputClosed,  // a write to its input met EPIPE: it closed its end, or ours is closed
  Stopped,      // the stop token was requested first
  Deadline,     // the deadline passed first
};

// message: a sentence for a person ("deadline has elapsed", the system's
// error text, ...).
using ProcessError = qiv::Error<ProcessErrorKind>;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class Stdio { null, pipe, inherit };

// Where a child's environment starts: the program's own (less its secrets),
// or nothing, for a tool that must see no more than an allow-list.
enum class EnvironmentBase { program, empty };

struct Command {
  // A path (holding "/") is used as given; a bare name is looked up on PATH.
  std::string program;
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  EnvironmentBase env_base = EnvironmentBase::program;
  // With an empty base: the program's variables the child gets, each only
  // when it is set (an unset one stays absent, not empty), in this order.
  std::vector<std::string> env_pass{};
  // Set (a value) or removed (none) on top of the base, after the program's
  // secret variables are removed.
  std::map<std::string, std::optional<std::string>> env{};
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // Killed when the starting thread ends. Off for a detached child.
  bool die_with_parent = true;
  // Further descriptors the child gets: {a descriptor of ours, the number it
  // has in the child}, at most kMaxPassedDescriptors. Ours stay open.
  std::vector<std::pair<int, int>> pass_fds{};
  // With die_with_parent off: the program runs below a keeper of its own, a
  // small copy of this process that is a child subreaper, leads the group
  // and holds no descriptor of ours. Whatever the program's descendants
  // leave behind (a process that cleared its environment and orphaned
  // itself) becomes the keeper's child, so it stays below the group's
  // leader and ends with the group. The keeper blocks every signal but
  // SIGKILL and SIGSTOP and ends once nothing is left below it.
  bool keep_descendants = false;
};

// The environment a child gets: the program's, less every variable that
// qiv::is_secret_variable names (provider keys, tokens, passwords, the
// program's own secrets, any value it holds as a secret), or with an empty
// base only the program's variables of `env_pass`; then `env` applied as
// given. The program's own secrets (qiv::is_own_secret_variable) are never
// passed or set. "NAME=value" entries.
std::vector<std::string> child_environment(const Command& command);

// The parent's ends of the pipes of a child just started by spawn_piped
// (-1 for a stream that is not piped).
struct SpawnedChild {
  pid_t pid = -1;  // the child: the program, or its keeper
  int in = -1;
  int out = -1;
  int err = -1;
  // The program's own pid: pid, or below the keeper.
  pid_t program = -1;
  // With a keeper: where it writes the program's wait status (an int, as
  // waitpid gives it) once the program has ended; the end of the stream
  // without it when the keeper ended first. The caller closes it.
  int status = -1;
};

// Forks and execs `program` on the calling thread as `command` says: its
// own group and the parent-death signal (or its own session when
// detached), its streams, folder and environment. Fails when the program
// could not be run. The caller owns the descriptors and reaps the child;
// Child::start is the usual way in.
[[nodiscard]] std::expected<SpawnedChild, ProcessError> spawn_piped(const Command& command,
                                                                    const std::filesystem::path& program);

// The last steps of a forked child, async-signal-safe: into `cwd` (none
// when empty), then `path` with `argv` and `envp`; a step that fails writes
// its errno to `report` (a close-on-exec pipe the parent reads) and ends the
// child with 127. Never returns.
[[noreturn]] void exec_reporting(const char* cwd, const char* path, char* const* argv, char* const* envp, int report);

// How find_program looks.
struct ProgramLookup {
  // The folders searched, ":"-separated (PATH when none).
  std::optional<std::string_view> search_path{};
  // The folders searched, in order, in place of search_path: a list whose
  // entries may hold ":" (program_search_folders).
  std::optional<std::vector<std::filesystem::path>> folders{};
  // What a name holding "/" is taken against (an absolute name replaces it);
  // empty: the name as given.
  std::filesystem::path base{};
  // Only an executable regular file counts, and an empty folder of the list
  // is skipped. Off: anything at a path with "/" counts, any regular file
  // (links followed) in a folder, and an empty folder is the current one.
  bool executable = true;
};

// Where a program is: `name` itself when it holds "/" (joined to the base),
// else the first file of that name in the folders of the search path.
std::optional<std::filesystem::path> find_program(std::string_view name, const ProgramLookup& lookup);
// The executable lookup over `search_path` (PATH when none).
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> search_path = std::nullopt);

struct ExitStatus {
  std::optional<int> code;    // a normal exit
  std::optional<int> signal;  // ended by a signal
  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class OutputStream { out, err };
using LineSink = std::function<void(OutputStream stream, std::string_view line)>;
// Receives the bytes of a stream as they arrive, undecoded.
using ChunkSink = std::function<void(OutputStream stream, std::string_view bytes)>;

class ProcessGroup;

class Child {
 public:
  [[nodiscard]] static std::expected<Child, ProcessError> start(const Command& command);

  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends the group and reaps the leader, unless it was detached or reaped.
  ~Child();

  pid_t pid() const { return pid_; }

  // Reads the piped outputs until both have ended, handing on each line as
  // it completes (line feed and a carriage return before it removed, lossy
  // UTF-8; the last piece without a line feed counts as a line). Lines of
  // the two streams come in arrival order. Ends early with Stopped or
  // Deadline; the pipes stay open then, and are closed when the Child goes.
  [[nodiscard]] std::expected<void, ProcessError> read_lines(const LineSink& sink, std::stop_token stop,
                                                             Deadline deadline = std::nullopt);
  // As read_lines, with the bytes handed on as they were read: for a caller
  // that counts or keeps output exactly.
  [[nodiscard]] std::expected<void, ProcessError> read_chunks(const ChunkSink& sink, std::stop_token stop,
                                                              Deadline deadline = std::nullopt);

  // Waits until the leader has exited, without reaping it: the group can
  // still be ended. Stopped or Deadline end the wait early.
  [[nodiscard]] std::expected<ExitStatus, ProcessError> wait(std::stop_token stop, Deadline deadline = std::nullopt);

  // Ends the group as a ProcessGroup does (every member and everything
  // below them, SIGKILL), then reaps the leader (waiting for it). Safe to
  // call more than once.
  void end_group();

  // Reaps the exited leader and leaves the rest of its group running.
  // Call after wait() answered.
  void release_group();

  // Hands the group to a ProcessGroup, which from then on ends it (as
  // stop_group does, waiting until no member runs) and reaps the leader;
  // the Child keeps its pipes and can still wait() for the leader. For a
  // detached child (die_with_parent off), whose group outlives the thread.
  ProcessGroup take_group();

  // The write end of a piped standard input, now the caller's to close;
  // -1 when there is none or it was taken.
  int take_stdin();
  // The read end of a piped output, now the caller's to read and close: for
  // a caller whose one poll loop also feeds the input and watches the exit.
  // -1 when there is none or it was taken.
  int take_output(OutputStream stream);
  // A descriptor that becomes readable when the leader exits (a pidfd), or
  // -1 on a kernel without them; wait() tells the status. The Child keeps it.
  int exit_fd() const { return pidfd_; }

  // Lets the child run on its own: nothing here ends it; a background
  // thread reaps it when it exits.
  void detach();

 private:
  Child() = default;
  void close_pipes();
  void reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Starts, drains and waits: the output lines go to `sink`, then the exit
// status, with the group ended on a stop or the deadline (whose error is
// returned) and released after the leader's exit.
[[nodiscard]] std::expected<ExitStatus, ProcessError> run(const Command& command, const LineSink& sink,
                                                          std::stop_token stop, Deadline deadline = std::nullopt);

}  // namespace qiv::os

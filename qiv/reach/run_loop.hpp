// One child run the way every ssh run needs it: the input fed, both outputs
// collected whole and the exit watched by one poll loop on the caller's
// thread, woken by the stop token, with the time limit and the grace for
// outputs kept open after the exit as deadlines of that loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/os/process.hpp"

namespace qiv::reach {

// What the remote command reads on its standard input.
struct SshInput {
  enum class Kind { none, bytes, file };
  Kind kind = Kind::none;
  std::string bytes;
  std::filesystem::path file;

  static SshInput none() { return {}; }
  static SshInput text(std::string bytes) { return {.kind = Kind::bytes, .bytes = std::move(bytes), .file = {}}; }
  static SshInput from_file(std::filesystem::path path) {
    return {.kind = Kind::file, .bytes = {}, .file = std::move(path)};
  }
  // The name a failure to send it gives: the file's path, or "the input".
  std::string what() const;
};

struct CollectedRun {
  std::string out;  // the bytes as read
  std::string err;
  os::ExitStatus status;
  // Set when the input was not written whole (the file could not be read
  // on, or the command stopped reading): the system's error text.
  std::optional<std::string> send_error;
};

enum class RunFaultKind {
  start,       // the program could not be started
  wait,        // waiting for it failed
  time_limit,  // the limit passed first; the process was killed
  stopped,     // the stop token was requested; the process was killed
  send,        // the input file could not be opened; nothing was started
};
struct RunFault {
  RunFaultKind kind;
  std::string text;  // the system's error text
};

// The time each output may stay open after the exit before it is closed:
// something other than the program (a process it left behind) may hold it.
inline constexpr std::chrono::seconds kOutputGrace{2};
// The pieces the input file is streamed in and the outputs are read in.
inline constexpr std::size_t kPipePiece = 8192;

// Runs `command` (its stdin is made a pipe for an input, else null) and
// collects both outputs until they end, at most kOutputGrace each, stdout
// first, after the exit. A limit too large to add to the clock waits
// without one. An input not written whole is told in send_error: a remote
// command that saw its input cut short must not be taken as having read it
// all. Ending the run (limit, stop, the end) ends
// the child's process group with SIGKILL, never what left that group for a
// session of its own.
[[nodiscard]] std::expected<CollectedRun, RunFault> run_collected(os::Command command, const SshInput& input,
                                                                  std::chrono::duration<double> limit,
                                                                  std::stop_token stop);

}  // namespace qiv::reach

// A long-lived child that a model back end talks to in lines of text: the
// kept `claude` child of a conversation, the Codex app server, short status
// checks. It is transport only: lines in, lines out, the tail of its
// standard error kept for error texts.
//
//   os::Command command{.program = path, .args = {...}};
//   auto live = QIV_TRY(LiveProcess::spawn(command));
//   QIV_TRY(live->send_line(R"({"type":"user"})", stop, deadline));
//   auto line = live->next_line(30s, stop);          // Line, Closed, TimedOut, Failed
//   live->shutdown();                                 // or drop: ends it at once
//
// The child leads its own process group, which stands for the process tree:
// shutdown and drop end the whole group. It is started by the thread that
// collects its standard error, so PR_SET_PDEATHSIG ends it when that thread
// ends, not when the thread of the turn that first started it does; the
// collector ends only after the child has exited.
//
// Standard output is read by the owner only while it waits for a line or
// sends one: a send also drains the output that arrives meanwhile, so a child
// that answers before it has read all of a long input never blocks the send.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/model/limits.hpp"
#include "qiv/os/process.hpp"

namespace qiv::model::cli {

// The latest standard error of a child, at most kStderrTailBytes, always
// starting at a whole character.

class StderrTail {
 public:
  // Appends a chunk read by itself (decoded lossily on its own) and cuts the
  // front to the last kStderrTailBytes at a character boundary.
  void append(std::string_view chunk);
  std::string text() const;
  // The last line of the whole tail trimmed of white space; empty when the
  // tail is blank.
  std::string last_line() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

struct LiveLine {
  enum class Kind { line, closed, timed_out, failed };
  Kind kind = Kind::closed;
  std::string text;                       // line: without its line end
  std::optional<os::ProcessError> error;  // failed: the read error, "stopped", or not UTF-8

  static LiveLine line(std::string text) { return {Kind::line, std::move(text), std::nullopt}; }
  static LiveLine closed() { return {Kind::closed, {}, std::nullopt}; }
  static LiveLine timed_out() { return {Kind::timed_out, {}, std::nullopt}; }
  static LiveLine failed(os::ProcessError error) { return {Kind::failed, {}, std::move(error)}; }
};

// Whether a send failed because the child no longer reads its input.
bool is_closed_pipe(const os::ProcessError& error);

class LiveProcess {
 public:
  // Standard input, output and error are piped whatever `command` says.
  [[nodiscard]] static std::expected<std::unique_ptr<LiveProcess>, os::ProcessError> spawn(const os::Command& command);

  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  // Kills the group at once without waiting for it.
  ~LiveProcess();

  pid_t pid() const { return pid_; }

  // Writes `text` and "\n". Output arriving meanwhile is kept for next_line.
  // Fails with the closed pipe's error once the child has gone, Stopped or
  // Deadline when those come first (the line is then partly written).
  [[nodiscard]] std::expected<void, os::ProcessError> send_line(std::string_view text, std::stop_token stop,
                                                                os::Deadline deadline = std::nullopt);

  // Writes `bytes` as given, with the same draining and bounds as
  // send_line.
  [[nodiscard]] std::expected<void, os::ProcessError> send(std::string_view bytes, std::stop_token stop,
                                                           os::Deadline deadline = std::nullopt);
  // Closes standard input: the child reads its end.
  void close_stdin();
  // The rest of standard output, until the child closes it.
  [[nodiscard]] std::expected<std::string, os::ProcessError> read_to_end(std::stop_token stop,
                                                                         os::Deadline deadline = std::nullopt);
  // Waits for the child's exit (Stopped, Deadline).
  [[nodiscard]] std::expected<os::ExitStatus, os::ProcessError> wait_exit(std::stop_token stop,
                                                                          os::Deadline deadline = std::nullopt);

  // The next line of standard output ("\n" and a "\r" before it removed),
  // waiting at most `timeout`. A line already complete is returned even for
  // a zero timeout; a partial line stays for the next call. Stop gives
  // failed with a Stopped error.
  LiveLine next_line(std::chrono::milliseconds timeout, std::stop_token stop);

  std::string stderr_last_line() const;
  // Waits at most `limit` for standard error to end (the child and what it
  // started have closed it), so a failed child's last words are all in the
  // tail before an error text is worded; true when it ended.
  bool wait_stderr_end(std::chrono::milliseconds limit, std::stop_token stop) const;

  // Without waiting: the exit status once the child has exited, none while
  // it runs.
  [[nodiscard]] std::expected<std::optional<os::ExitStatus>, os::ProcessError> try_wait();

  // Ends the group, waits at most `wait` for the child's exit, releases
  // everything.
  static void shutdown(std::unique_ptr<LiveProcess> live, std::chrono::milliseconds wait = std::chrono::seconds(5));

  struct Shared;  // what the owner and the stderr collector both hold

 private:
  LiveProcess() = default;
  void end_group();
  void release();
  // Reads what standard output has now into the buffer; false at its end or
  // on an error (kept in read_error_).
  bool read_available();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool out_ended_ = false;
  std::optional<os::ProcessError> read_error_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // no "\n" before this offset of buffer_
  std::shared_ptr<Shared> shared_;
};

}  // namespace qiv::model::cli

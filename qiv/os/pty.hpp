// Programs on a pseudo-terminal of their own: the shell of a Terminal.
//
// The child leads a new session whose controlling terminal is the
// pseudo-terminal; the program keeps the controlling (master) end, which
// carries both directions: its output is read from it and input written to it.
//
//   os::Command command{.program = "/bin/bash", .cwd = folder};
//   auto pty = QIV_TRY(Pty::start(command, {.cols = 80, .rows = 24}));
//   auto got = pty->read_some(buffer, stop);     // 0 bytes: the output ended
//   QIV_TRY(pty->write_all("ls\r", stop, deadline));
//   QIV_TRY(pty->resize({.cols = 100, .rows = 30}));
//   pty->hang_up();                              // what a closed Terminal does
//
// The child's environment is child_environment's (the program's own less its
// secrets, or empty with EnvironmentBase::empty), with TERM set to
// "xterm-256color" unless the command's own `env` names TERM.
//
// hang_up closes the controlling end, which hangs the session up; whatever
// of the session is still alive kTerminalHangupWait later is ended by force
// (stop_group), so a shell that ignores SIGHUP cannot outlive its Terminal.
// The leader is reaped by its group (process_group.hpp). A Pty that is
// destroyed without hang_up does the same.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string_view>

#include "qiv/os/process.hpp"
#include "qiv/os/process_group.hpp"

namespace qiv::os {

// How long a hung-up session may take to end by itself before it is ended.
inline constexpr std::chrono::seconds kTerminalHangupWait{2};
// The TERM a terminal's child sees unless its command names another.
inline constexpr std::string_view kTerminalType = "xterm-256color";

struct PtySize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

class Pty {
 public:
  // Opens a pseudo-terminal of `size` and starts the command's program on
  // it; its stdin/stdout/stderr modes and descriptors are not used. A
  // program not found is NotFound "could not run <program>: ...".
  [[nodiscard]] static std::expected<std::unique_ptr<Pty>, ProcessError> start(const Command& command,
                                                                               PtySize size);

  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  pid_t pid() const { return group_.leader(); }

  // Waits for output and reads up to buffer.size() bytes of it: 0 when the
  // output has ended (the session let go of the terminal, or hang_up ran);
  // Stopped when `stop` came first. Only one reader at a time.
  [[nodiscard]] std::expected<std::size_t, ProcessError> read_some(std::span<char> buffer, std::stop_token stop);
  // Writes every byte, waiting while the terminal's input is full, until
  // `deadline`; Stopped, Deadline, or Start "the terminal is closed" after
  // hang_up. Writers may run beside the reader.
  [[nodiscard]] std::expected<void, ProcessError> write_all(std::string_view bytes, std::stop_token stop,
                                                            Deadline deadline);
  [[nodiscard]] std::expected<void, ProcessError> resize(PtySize size);
  // Closes the controlling end, then ends what is left of the session (see
  // above); blocks for up to kTerminalHangupWait and stop_group's own wait.
  // Once only; later calls do nothing.
  void hang_up();

 private:
  Pty(int master, ProcessGroup group);
  // Whether any process of the child's session or group still runs.
  [[nodiscard]] std::expected<bool, ProcessError> session_empty() const;

  // Writers and resizes hold it shared while they use master_; hang_up takes
  // it alone to close it, after waking them through closing_.
  mutable std::shared_mutex master_lock_;
  int master_ = -1;
  int closing_ = -1;  // an eventfd, readable once hang_up began
  std::once_flag hung_up_;
  ProcessGroup group_;
};

}  // namespace qiv::os

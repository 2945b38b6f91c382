// Running the system ssh against another computer. Nothing here speaks the
// SSH protocol: every contact is the person's own OpenSSH client started
// with a fixed argument list and one shared ("master") connection per
// target and configuration file, which later runs reuse without a new login.
//
//   auto program = ssh_program_find(std::nullopt);                 // none: this computer has no ssh
//   auto ssh = QIV_TRY(ssh_invocation_new(folder, *program, target)); // the socket name is fixed here
//   auto out = ssh_run(ssh, "uname -sm", SshInput::none(), 30s, 1, stop);
//   if (out && out->exit_code == 0) ...;                               // callers judge the exit code
//   ssh_control_stop(ssh);                                             // the master ends at once
//
// No host-key option is ever passed (ssh keeps its own known hosts) and "--"
// stands before every target, so a target can never be read as an option.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/os/process.hpp"
#include "qiv/reach/failure.hpp"
#include "qiv/reach/limits.hpp"
#include "qiv/reach/run_loop.hpp"
#include "qiv/reach/target.hpp"

namespace qiv::reach {

// The ssh program of this computer and what every run gives it.
struct SshProgram {
  std::filesystem::path program;
  std::optional<std::filesystem::path> config_file;  // given with -F
  std::optional<std::filesystem::path> key_file;     // given with -i while it exists as a file
};

// `ssh` on the program search path, the configuration file unchanged, and
// the program's own key ~/.ssh/qiv_ed25519 (none without a home folder);
// none without an ssh program.
std::optional<SshProgram> ssh_program_find(std::optional<std::filesystem::path> config_file);

// The remote home folder, asked once: concurrent askers wait for the first,
// and a failure is never kept, so the next one asks again.
class HomeCell {
 public:
  // The kept text, or what `ask` gives (kept when it succeeds).
  template <typename Ask>
  [[nodiscard]] std::expected<std::string, SshFailure> get(std::stop_token stop, Ask&& ask);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool asking_ = false;
  std::optional<std::string> value_;
};

// Everything to run ssh against one target; shared read-only by the runs of
// one piece of work (only the home cell changes).
struct SshInvocation {
  SshProgram program;
  SshTarget target;
  std::filesystem::path control_path;
  std::unique_ptr<HomeCell> home = std::make_unique<HomeCell>();
};

// The output of a run that ssh completed (any exit code but 255).
struct SshOutput {
  std::string stdout_text;  // lossy UTF-8: invalid sequences are U+FFFD
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none when the process ended by a signal
};

// The socket of the shared connection: `folder`/c/<first 16 hex digits of
// SHA-256 over target text, NUL, configuration path, NUL>. Fails when the
// folder cannot be made, or with "The folder for connections is too long
// for a socket (N bytes, at most 86): <path>".
[[nodiscard]] std::expected<SshInvocation, std::string> ssh_invocation_new(const std::filesystem::path& folder,
                                                                           const SshProgram& program,
                                                                           const SshTarget& target);

// The program with "-F" and the configuration, "-i" and the key when it is
// an existing regular file at this moment; stdin from nothing.
os::Command ssh_command_new(const SshInvocation& ssh);
os::Command ssh_command_base(const SshProgram& program);
// "-o" "ControlMaster=auto" "-o" "ControlPath=<path, % as %%>" "-o" "ControlPersist=60".
std::vector<std::string> ssh_control_args(const SshInvocation& ssh);
// The whole argument list of a run of `remote_command` (after the program).
std::vector<std::string> ssh_run_arguments(const SshInvocation& ssh, std::string_view remote_command);

// For showing or a terminal: the program, "-F" and the file when set, then
// `texts`; never "-i".
std::vector<std::string> ssh_argument_list(const SshInvocation& ssh, const std::vector<std::string>& texts);
// What the person runs in a terminal for `words` on that computer (it may
// ask for a password): "-t" "--" target and shell_join(words).
std::vector<std::string> ssh_terminal_command(const SshInvocation& ssh, const std::vector<std::string>& words);
// The hint of a failure ssh needs the person for: the connection-sharing
// arguments, "--", the target and "true", without batch mode, so ssh may ask.
std::vector<std::string> ssh_answer_command(const SshInvocation& ssh);

// The failure of a run that ssh itself ended with 255, told apart by its
// standard error: host key changed (1), unknown (0), login refused (2), else
// unreachable (3); classes 0 and 2 carry ssh_answer_command as the hint.
SshFailure ssh_error_classify(const SshInvocation& ssh, std::uint8_t step, std::string_view stderr_text);

// Runs `remote_command` (handed to the login shell there) with the input
// and time limit; `step` only travels into failures. Exit code 255 is ssh's
// own failure; every other code is an output. An input not written whole
// fails with "Could not send {what}: {error}", class 8. Stopping kills the
// run's ssh, never the shared master.
[[nodiscard]] std::expected<SshOutput, SshFailure> ssh_run(const SshInvocation& ssh, std::string_view remote_command,
                                                           const SshInput& input, std::chrono::duration<double> limit,
                                                           std::uint8_t step, std::stop_token stop);
// ssh_run of shell_join(words).
[[nodiscard]] std::expected<SshOutput, SshFailure> ssh_run_words(const SshInvocation& ssh,
                                                                 const std::vector<std::string>& words,
                                                                 const SshInput& input,
                                                                 std::chrono::duration<double> limit,
                                                                 std::uint8_t step, std::stop_token stop);

// Asks the shared connection to end at once ("-O" "exit"), waiting at most
// 5 s; whatever happens is ignored.
void ssh_control_stop(const SshInvocation& ssh);

template <typename Ask>
std::expected<std::string, SshFailure> HomeCell::get(std::stop_token stop, Ask&& ask) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return value_.has_value() || !asking_; });
    if (value_) return *value_;
    if (stop.stop_requested()) return std::unexpected(ssh_failure("stopped", 0, SshFailureClass::other));
    asking_ = true;
  }
  std::expected<std::string, SshFailure> asked = ask();
  {
    std::lock_guard lock(mutex_);
    asking_ = false;
    if (asked) value_ = *asked;
  }
  changed_.notify_all();
  return asked;
}

}  // namespace qiv::reach

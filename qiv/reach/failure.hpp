// The one failure of everything done over ssh: a sentence for the person,
// what kind of failure it was, which of the caller's steps failed and, when
// ssh needs the person (an unknown host key, a refused login), the command
// to run in a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::reach {

enum class SshFailureClass : std::uint8_t {
  host_key_unknown = 0,
  host_key_changed = 1,
  auth_refused = 2,
  unreachable = 3,  // every other failure of ssh itself, and a run past its time limit
  platform_unsupported = 4,
  forwarding_refused = 5,
  copy_mismatch = 6,
  service_down = 7,  // log_lines carries the service's last log lines
  other = 8,
};

// The steps of setting a computer up, which the step of a failure indexes.
enum class SetupStep : std::uint8_t { connect = 0, look, install, start, pair, tunnel, remove };
// "connect", "look", "install", "start", "pair", "tunnel", "remove"; the
// empty text past them.
std::string_view setup_step_name(std::uint8_t step);

struct SshFailure {
  std::string message;
  std::vector<std::string> log_lines;
  std::optional<std::vector<std::string>> hint;  // an ssh command line, program first
  std::uint8_t step = 0;
  SshFailureClass failure_class = SshFailureClass::other;

  // The message, and ": " and the last log line when there is one: what a
  // person reads of the failure in one line.
  std::string words() const;
  friend bool operator==(const SshFailure&, const SshFailure&) = default;
};

// A failure without log lines or hint.
SshFailure ssh_failure(std::string message, std::uint8_t step, SshFailureClass failure_class);

// The line that explains a remote failure: the last line of the standard
// error that is not blank and not ssh's notice that it added a host key
// ("Warning: Permanently added ..."), trimmed; empty when none is left.
std::string remote_failure_text(std::string_view stderr_text);

}  // namespace qiv::reach

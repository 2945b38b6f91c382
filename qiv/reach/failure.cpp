/*
 * Builds the failures of a set-up and puts them into words, naming the step and picking the line
 * of ssh's stderr worth showing.
 */
#include "qiv/reach/failure.hpp"

#include <array>
#include <utility>

#include "qiv/core/text.hpp"

namespace qiv::reach {

std::string_view setup_step_name(std::uint8_t step) {
  static constexpr std::array<std::string_view, 7> kNames = {"connect", "look",   "install", "start",
                                                             "pair",    "tunnel", "remove"};
  // A number past the last step gives an empty name instead of reading outside the table.
  return step < kNames.size() ? kNames[step] : std::string_view();
}

std::string SshFailure::words() const {
  if (log_lines.empty()) return message;
  return message + ": " + log_lines.back();
}

SshFailure ssh_failure(std::string message, std::uint8_t step, SshFailureClass failure_class) {
  return SshFailure{.message = std::move(message), .log_lines = {}, .hint = std::nullopt, .step = step,
                    .failure_class = failure_class};
}

// Searches from the end, since the reason usually comes last. "Permission denied" followed by a
// "Permanently added" warning gives "Permission denied"; blank lines are skipped, and with nothing
// else left the result is empty.
std::string remote_failure_text(std::string_view stderr_text) {
  constexpr std::string_view kAdded = "Warning: Permanently added";
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    const auto feed = rest.rfind('\n');
    std::string_view line = feed == std::string_view::npos ? rest : rest.substr(feed + 1);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(0, feed);
    line = trim_unicode_whitespace(line);
    if (line.empty()) continue;
    if (line.size() >= 26 && line.starts_with(kAdded)) continue;
    return std::string(line);
  }
  return {};
}

}  // namespace qiv::reach

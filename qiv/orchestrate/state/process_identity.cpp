/*
 * Tells whether a recorded process is still the one running under its pid, by comparing start
 * times from /proc, since a pid can be reused. A stat line that cannot be read or parsed gives no
 * start time, and process_owner_alive then answers false.
 */
#include "qiv/orchestrate/state/process_identity.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace qiv::orchestrate {

namespace {

// Field 22 of a /proc/<pid>/stat line. The command name (field 2) is in
// parentheses and may hold blanks and parentheses itself, so fields are
// counted from the last ')'.
std::optional<std::uint64_t> start_field(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::string_view field;
  // The first field after the command name is number 3, so twenty passes end on field 22; a line
  // that runs out earlier gives none.
  for (int index = 3; index <= 22; ++index) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be digits: "12x" is refused, not read as 12.
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> start_from_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return start_field(line);
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint64_t> current_process_start() {
  // Read once and kept, as a process's start time does not change; a failed first read is kept
  // too.
  static const std::optional<std::uint64_t> start = start_from_file("/proc/self/stat");
  return start;
}

std::optional<std::uint64_t> process_start_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  if (pid == current_process_id()) return current_process_start();
  return start_from_file("/proc/" + std::to_string(pid) + "/stat");
}

bool process_owner_alive(std::uint32_t pid, std::optional<std::uint64_t> start) {
  if (!start) return false;
  const auto running = process_start_of(pid);
  return running && *running == *start;
}

}  // namespace qiv::orchestrate

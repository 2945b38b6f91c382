#include "qiv/core/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

namespace qiv {

namespace {

// What /proc/<pid>/stat tells of a process.
struct StatLine {
  char state = '?';         // field 3: R, S, D, Z (zombie), X (dead), ...
  std::uint64_t start = 0;  // field 22
};

// The command name (field 2) is in parentheses and may hold blanks and
// parentheses itself, so fields are counted from the last ')'.
std::optional<StatLine> parse_stat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  StatLine out;
  std::string_view field;
  for (int index = 3; index <= 22; ++index) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (index == 3 && !field.empty()) out.state = field.front();
  }
  const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), out.start);
  if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  return out;
}

enum class Found { line, absent, hidden };

// Reads the stat line of a process: `hidden` when the process exists but
// its details may not be read.
Found read_stat(const std::string& path, std::string& line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? Found::hidden : Found::absent;
  char buffer[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return Found::absent;
  line.assign(buffer, static_cast<std::size_t>(n));
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return Found::line;
}

std::optional<StatLine> stat_of(const std::string& path) {
  std::string line;
  if (read_stat(path, line) != Found::line) return std::nullopt;
  return parse_stat(line);
}

}  // namespace

std::string read_proc_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint64_t> current_process_start() {
  static const std::optional<std::uint64_t> start = []() -> std::optional<std::uint64_t> {
    const auto stat = stat_of("/proc/self/stat");
    if (!stat) return std::nullopt;
    return stat->start;
  }();
  return start;
}

std::optional<std::uint64_t> process_start_of(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  if (pid == current_process_id()) return current_process_start();
  const auto stat = stat_of("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return stat->start;
}

bool process_owner_alive(std::uint32_t pid, std::optional<std::uint64_t> start) {
  if (!start || pid == 0) return false;
  if (pid == current_process_id()) return current_process_start() == start;
  std::string line;
  switch (read_stat("/proc/" + std::to_string(pid) + "/stat", line)) {
    case Found::hidden:
      return true;
    case Found::absent:
      return false;
    case Found::line:
      break;
  }
  const auto stat = parse_stat(line);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
  return stat->start == *start;
}

bool process_alive(std::uint32_t pid) {
  if (pid == current_process_id()) return true;
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // A process whose start can be read is alive unless it has ended and
  // waits to be reaped (a zombie); one hidden from us exists as far as we
  // can tell.
  if (const auto start = process_start_of(pid)) return process_owner_alive(pid, start);
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace qiv

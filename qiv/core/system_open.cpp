/*
 * Checks a web address, finds the opener on PATH and starts it through two forks, so that the
 * caller waits only until the opener has been executed or has failed to be. system_open runs these
 * steps in a fixed order: address check, program lookup, building of arguments and environment,
 * pipe, forks. The pipe is the one channel back from the children: an errno value written to it
 * means failure, and end of file without data means the opener started.
 */
#include "qiv/core/system_open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/scrub.hpp"

extern char** environ;

namespace qiv {

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Takes the first regular, executable file in PATH order, with a fixed list of directories when
// PATH is unset. The result is a full path, which execve needs because it does no search itself.
std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry, as in "/bin::/usr/bin", is skipped; a shell would read it as the current
    // directory.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string could_not_open(std::string_view reason) {
  return "the system could not open it (" + std::string(reason) + ")";
}

bool is_web_address(std::string_view text) {
  std::size_t scheme = 0;
  if (starts_with_ascii_ci(text, "https://")) {
    scheme = 8;
  } else if (starts_with_ascii_ci(text, "http://")) {
    scheme = 7;
  } else {
    return false;
  }
  // Non-ASCII bytes fail whether char is signed (they are negative, so below 0x20) or unsigned
  // (they are above 0x7F).
  for (char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  std::string_view authority = text.substr(scheme);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Whatever precedes the last "@" is user information, not host: "user@[::1]:8080" leaves
  // "[::1]:8080", and the bracket branch below then takes "::1".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    // The port is cut off before the emptiness check, so ":80" counts as having no host.
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

std::expected<void, std::string> system_open(std::string_view address) {
  if (!is_web_address(address)) return std::unexpected(std::string("only http and https addresses open"));
  const auto opener = find_on_path("xdg-open");
  if (!opener) return std::unexpected(could_not_open("xdg-open is not installed"));

  // Everything the children use is made before forking: after fork only
  // async-signal-safe calls are made.
  std::string arg(address);
  std::vector<char*> argv = {const_cast<char*>(opener->c_str()), arg.data(), nullptr};
  std::vector<char*> envp;
  // The kept entries point into environ itself; only the list is new.
  for (char** e = environ; e && *e; ++e) {
    if (!is_secret_variable(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int report[2];
  // Close-on-exec lets a successful execve close the opener's write end, which the parent reads as
  // success.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(could_not_open(std::strerror(errno)));
  const pid_t child = ::fork();
  if (child == 0) {
    // The middle child leaves at once, so the opener is nobody's child of
    // ours and nothing here waits for the browser it may start.
    ::setsid();
    const pid_t opener_pid = ::fork();
    if (opener_pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // ignored by the served program, not by what it opens
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      // Saved first, since write may change errno.
      const int failed = errno;
      [[maybe_unused]] auto w = ::write(report[1], &failed, sizeof failed);
      ::_exit(127);
    }
    if (opener_pid < 0) {
      const int failed = errno;
      [[maybe_unused]] auto w = ::write(report[1], &failed, sizeof failed);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  if (child < 0) {
    const int failed = errno;
    ::close(report[0]);
    return std::unexpected(could_not_open(std::strerror(failed)));
  }
  // Reaps the middle child so it does not stay a zombie. Its status is ignored because failures
  // travel through the pipe.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The write end closes when the opener starts (close-on-exec) or after it
  // reported why it could not.
  int failed = 0;
  ssize_t got = 0;
  // This read can reach end of file only because the parent closed its own write end above; with
  // that copy open it would block after a successful start.
  do {
    got = ::read(report[0], &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int is the errno from the second fork or from execve. Success means only that the
  // opener was executed; its later exit status is not seen.
  if (got == static_cast<ssize_t>(sizeof failed)) return std::unexpected(could_not_open(std::strerror(failed)));
  return {};
}

}  // namespace qiv

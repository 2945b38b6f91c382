// The person's shell and the environment their login shell builds, which
// every project process and program check gets.
//
//   ShellEnvironment shell(shell_from_environment());
//   std::optional<Environment> env = shell.environment(stop);   // none only when stopped
//   shell.forget();                                             // the next request captures anew
//
// The first request starts one capture (the shell run as an interactive
// login shell that prints a marker and its environment); every request that
// comes meanwhile waits for that capture with its own stop token, and no lock
// is held while it runs. A capture that fails (no shell, no marker, no PATH,
// more than the time limit: the shell is killed) is replaced by the
// program's own environment, with the warning "could not read the
// environment of {shell}; processes get QIV's own". The program's secret
// variables are never part of either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qiv::proc {

// (name, value) pairs in the order read; a later pair of a name wins.
using Environment = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kEnvironmentMarker = "__QIV_ENV__";

// The command the login shell runs: printf '\n__QIV_ENV__\n'; /usr/bin/env -0
std::string environment_capture_command();

// SHELL when it is set to an absolute path, else /bin/sh.
std::filesystem::path shell_from_environment();

// The entries after the first line feed, marker, line feed of the output,
// split at NUL bytes ("NAME=value"; no "=", a leading "=", and the names _,
// PWD, SHLVL and OLDPWD skipped; lossy UTF-8); none without the marker, without
// entries or without PATH.
std::optional<Environment> parse_environment_output(std::string_view output);

// The program's own environment in the system's order, less its secrets.
Environment own_environment();

// The environment of what the person's project runs (a project process, the
// project's Terminal): `base` (the login shell's, ShellEnvironment::
// environment) with BROWSER=none after it, so that nothing run there opens
// a browser of its own on the person's screen. One rule for every door, so
// a Terminal's shell and a process an agent starts see the same variables.
Environment project_environment(Environment base);

// Runs the shell with -i -l -c and the capture command, its output read for
// at most `limit` (then the shell is killed); none when it failed.
using EnvironmentCapture =
    std::function<std::optional<Environment>(const std::filesystem::path& shell, std::chrono::milliseconds limit)>;
std::optional<Environment> capture_login_environment(const std::filesystem::path& shell,
                                                     std::chrono::milliseconds limit);

class ShellEnvironment {
 public:
  explicit ShellEnvironment(std::filesystem::path shell, EnvironmentCapture capture = capture_login_environment,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

  const std::filesystem::path& shell() const { return shell_; }
  // The cached environment, or the one a capture (started now, or already
  // running) yields; none only when `stop` was requested first.
  std::optional<Environment> environment(std::stop_token stop) const;
  // Empties the cache; a capture running now is not cached when it ends.
  void forget() const;

 private:
  enum class Phase { empty, capturing, filled };
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;
    Phase phase = Phase::empty;
    Environment cached;       // while filled: the environment handed out
    Environment last;         // what the last capture yielded
    std::uint64_t finished = 0;  // captures ended so far
    bool stale = false;       // forgotten while capturing
  };

  std::filesystem::path shell_;
  EnvironmentCapture capture_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qiv::proc

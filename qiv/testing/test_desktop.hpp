// A person's desktop for the accessibility tests: an X server of the test's
// own (Xvfb) with no window manager, a session bus of its own from
// dbus-run-session (the accessibility bus is started on it as the session
// starts it for a person), and the GTK test apps of qiv/testing/desktop_apps.
// xdotool plays the person's own input; /usr/bin/python3 with pyatspi is the
// second reader of the accessibility tree.
//
// Everything started here ends with the test, even when the test is killed:
// the X server and the apps die with the test process, and the session bus
// ends when its keeper's input (a pipe the test holds) closes.
//
//   auto& desktop = qiv::testing::TestDesktop::shared();   // one per test process
//   ASSERT_TRUE(desktop.ok()) << desktop.problem();
//   desktop.start({desktop_app("qiv-form-app")});
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "qiv/testing/eventually.hpp"
#include "qiv/testing/test_display.hpp"

namespace qiv::testing {

// A test app's path in the build (qiv-form-app, qiv-messenger).
inline std::string desktop_app(std::string_view name) {
  const char* binary = std::getenv("QIV_BINARY_DIR");
  return (std::filesystem::path(binary ? binary : ".") / "qiv" / "testing" / std::string(name)).string();
}

// How long a test app may take to show on the desktop. It shows once the
// session's accessibility registry, started on demand, has taken it in, and
// a machine that runs the whole test suite at once can hold that up for
// tens of seconds.
inline constexpr std::chrono::seconds kAppShowLimit{120};

class TestDesktop {
 public:
  // A screen wider than the 1280 pixels pictures are cut to.
  explicit TestDesktop(const std::string& screen = "1920x1200x24") : display_(screen) {
    if (display_.name().empty()) {
      problem_ = "Xvfb did not start";
      return;
    }
    // The accessibility bus's socket is under XDG_RUNTIME_DIR (else one
    // path in the home folder): a folder per desktop keeps tests that run
    // at once apart.
    char runtime[] = "/tmp/qiv-desktop-XXXXXX";
    if (!mkdtemp(runtime)) {
      problem_ = "no runtime folder for the desktop";
      return;
    }
    runtime_dir_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    start_session_bus();
    if (address_.empty()) return;
    // This process reads the desktop through the same bus and display.
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
  }
  ~TestDesktop() {
    for (pid_t pid : apps_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (keeper_input_ >= 0) close(keeper_input_);  // the bus's keeper reads its end, and the session ends
    if (bus_pid_ > 0) waitpid(bus_pid_, nullptr, 0);
    if (!runtime_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(runtime_dir_, ignored);
    }
  }
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  // The test process's desktop, made at first use: the process reads the
  // accessibility bus of one session only.
  static TestDesktop& shared() {
    static TestDesktop desktop;
    return desktop;
  }

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Ends the session now, and the accessibility bus it started, as a
  // person's session can end under a running program.
  void end_session_bus() {
    if (keeper_input_ >= 0) close(keeper_input_);
    keeper_input_ = -1;
    if (bus_pid_ > 0) waitpid(bus_pid_, nullptr, 0);
    bus_pid_ = -1;
  }
  const std::string& display() const { return display_.name(); }

  // The environment of an app on this desktop: the test's, with the
  // display and bus, settings kept in memory, and accessibility on.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const auto& entry : current_environment()) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name == "AT_SPI_BUS_ADDRESS" || name == "XDG_RUNTIME_DIR" ||
          name == "NO_AT_BRIDGE" || name == "GSETTINGS_BACKEND" || name == "GDK_BACKEND" ||
          name.starts_with("ASAN_") || name.starts_with("LSAN_")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("DISPLAY=" + display_.name());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_);
    env.push_back("GSETTINGS_BACKEND=memory");
    env.push_back("GDK_BACKEND=x11");
    // The apps are ended by a signal at the test's end; what they hold then
    // is no leak of ours.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
  }

  // Starts an app that ends with the test. Its errors go to `err_file`, or
  // else to a file of the desktop's own, which until_shown shows.
  pid_t start(const std::vector<std::string>& argv, const std::string& err_file = "") {
    const std::string errors =
        err_file.empty() && !runtime_dir_.empty() ? runtime_dir_ + "/app-" + std::to_string(++started_) + ".err" : err_file;
    const pid_t pid = spawn_tied(argv, environment(), errors);
    if (pid > 0) {
      apps_.push_back(pid);
      errors_[pid] = errors;
    }
    return pid;
  }

  // Waits until `shown` holds for the app `pid`, asking every 50 ms: up to
  // `limit` (kAppShowLimit gives a loaded machine its time), and only while
  // the app runs, since one that ended will not show. On failure `why` says
  // which, and what the app wrote on its error stream.
  template <typename F>
  bool until_shown(pid_t pid, F&& shown, std::chrono::milliseconds limit, std::string& why) {
    bool ended = false;
    const bool came = eventually(
        [&] {
          if (shown()) return true;
          ended = pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0;
          return ended;
        },
        limit, std::chrono::milliseconds(50));
    if (came && !ended) return true;
    why = ended ? "the app ended before it showed" : "the app did not show within " + std::to_string(limit.count()) + " ms";
    if (const auto found = errors_.find(pid); found != errors_.end()) {
      std::ifstream in(found->second);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      why += text.empty() ? "; it wrote no errors" : "; its errors: " + text;
    }
    if (ended) std::erase(apps_, pid);
    return false;
  }
  void stop(pid_t pid, int signal = SIGTERM) {
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
    std::erase(apps_, pid);
  }
  // Ends every app started here that still runs, so that the next test of
  // the process meets a desktop without them.
  void stop_all() {
    for (const pid_t pid : std::vector<pid_t>(apps_)) stop(pid);
  }

  // Runs a program on this desktop to its end (xdotool, python3); its
  // standard output, or none when it failed.
  std::optional<std::string> run(const std::vector<std::string>& argv) const {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const auto env = environment();
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    return text;
  }

 private:
  // dbus-run-session with a keeper whose input is a pipe of ours: it prints
  // the bus address, then reads until the pipe closes, when the session
  // (and the accessibility bus it started) ends.
  void start_session_bus() {
    int address_pipe[2], keeper_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0 || pipe2(keeper_pipe, O_CLOEXEC) != 0) {
      problem_ = "no pipe for the session bus";
      return;
    }
    const pid_t parent = getpid();
    bus_pid_ = fork();
    if (bus_pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(keeper_pipe[0], 0);
      dup2(address_pipe[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c",
             "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(address_pipe[1]);
    close(keeper_pipe[0]);
    keeper_input_ = keeper_pipe[1];
    char c;
    while (read(address_pipe[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(address_pipe[0]);
    if (bus_pid_ < 0 || address_.empty()) {
      problem_ = "dbus-run-session gave no bus address (scripts/install-deps installs dbus-daemon)";
      address_.clear();
    }
  }

  TestDisplay display_;
  std::string problem_;
  std::string runtime_dir_;
  pid_t bus_pid_ = -1;
  int keeper_input_ = -1;
  std::string address_;
  std::vector<pid_t> apps_;
  std::map<pid_t, std::string> errors_;
  int started_ = 0;
};

}  // namespace qiv::testing

/*
 * Runs one child process to its end with all three standard streams on pipes. run_program spawns
 * it with a merged environment, then a single poll loop feeds stdin, collects both outputs and
 * enforces the timeout. The loop ends when both outputs are closed, and only then is the child
 * reaped and its status decoded. A child that could not be started leaves the default result, with
 * exit_code -1, and fails the calling test.
 */
#include "qiv/testing/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace qiv::testing {
namespace {

std::vector<std::string> merged_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.env) {
    if (value) vars[key] = *value;
    else vars.erase(key);
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

}  // namespace

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  ProgramResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the child; the dup2 copies on 0, 1 and 2 stay
  // open. A child holding the write end of its own stdin would never see end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Takes effect before the program is executed, so a relative program path is looked up from cwd.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_strings, which must not change or go away before the spawn.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto env_strings = merged_environment(options);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent then closes its copies of the child's ends; with an output's write end still open
  // here, the loop below would never read end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    // posix_spawn returns the error number itself, hence rc and not errno.
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }

  // Feed stdin and drain both outputs together so a chatty child never blocks.
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  std::string* sinks[2] = {&result.out, &result.err};
  int fds[2] = {out_pipe[0], err_pipe[0]};
  ::signal(SIGPIPE, SIG_IGN);
  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  while (fds[0] >= 0 || fds[1] >= 0) {
    int wait_ms = -1;
    // After the kill, wait_ms stays -1 and the loop just drains what is left.
    if (options.timeout && !result.timed_out) {
      // Rounding up turns 0.4 ms left into a 1 ms wait; rounding down would give 0 and kill the
      // program early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // The outputs close when the program dies; draining goes on.
        ::kill(pid, SIGKILL);
        result.timed_out = true;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    pollfd pfds[3];
    int n = 0;
    // poll skips negative descriptors, so closed streams keep their slots: 0 is stdout, 1 stderr,
    // 2 stdin.
    for (int fd : fds) pfds[n++] = {fd, POLLIN, 0};
    pfds[n++] = {in_fd, POLLOUT, 0};
    if (::poll(pfds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    if (in_fd >= 0 && (pfds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The pipe is non-blocking, so a write may take only part of the text; written remembers
      // where to go on.
      ssize_t put = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // With SIGPIPE ignored, a child that stopped reading shows up here as a failed write.
      if (put < 0 || written == options.stdin_text.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  // A child can close its outputs before taking all its input; it must still see end of file, or
  // the wait below could hang.
  if (in_fd >= 0) ::close(in_fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed at the timeout keeps exit_code -1 and gets signal 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::filesystem::path built_program(const std::string& relative) {
  const char* dir = std::getenv("QIV_BINARY_DIR");
  EXPECT_NE(dir, nullptr) << "QIV_BINARY_DIR is not set (run the tests through ctest)";
  // EXPECT_NE does not end the function, so a null dir still needs a fallback.
  return std::filesystem::path(dir ? dir : ".") / relative;
}

}  // namespace qiv::testing

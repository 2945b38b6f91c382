#include "qiv/testing/served_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qiv/testing/eventually.hpp"

extern char** environ;

namespace qiv::testing {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path demo_script() {
  const char* source = std::getenv("QIV_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "page/demo/mock-script.json";
}

bool can_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A free port below the ones the system hands out, so that between a stop
// and a restart no other socket of the machine is given it: a port the
// system chose for the first start was, now and then, taken by another
// test's connection before the restart. Each process starts at a place of
// its own in the range, so that tests run beside each other seldom try the
// same ports.
std::uint16_t port_for_restarts() {
  static std::atomic<unsigned> tried{0};
  constexpr unsigned kLowest = 10000;
  const unsigned above = first_system_port();
  if (above <= kLowest + 100) return 0;  // no room below: let the system choose
  const unsigned span = above - kLowest;
  const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u;
  for (unsigned n = 0; n < span; ++n) {
    const auto port = static_cast<std::uint16_t>(kLowest + (seed + tried++) % span);
    if (can_bind(port)) return port;
  }
  return 0;
}

// Ends the group `group` once every copy of the pipe's write end is closed,
// which the test process's end does too. Between fork and exit it makes
// only calls that are safe in the child of a threaded process.
pid_t spawn_watcher(pid_t group, int& write_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    // Every other descriptor closed, other programs' watch pipes among
    // them, so only the test process holds this one's write end.
    ::close_range(1, ~0U, 0);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return -1;
  }
  write_fd = fds[1];
  return pid;
}

}  // namespace

std::uint16_t first_system_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 32768;
  range >> low;
  return static_cast<std::uint16_t>(low);
}

pid_t spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env,
                  const std::filesystem::path& cwd, int out_fd, int err_fd, bool own_group) {
  std::map<std::string, std::string> vars;
  for (char** each = environ; *each; ++each) {
    const std::string_view line(*each);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  for (const auto& [name, value] : env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : vars) lines.push_back(name + "=" + value);
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& line : lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(words[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Set on both sides, so the group exists whichever runs first.
  if (pid > 0 && own_group) ::setpgid(pid, pid);
  return pid;
}

std::vector<pid_t> processes_at_home(const std::filesystem::path& home) {
  const std::string wanted = "HOME=" + home.string();
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process gone meanwhile, or another user's, reads as nothing.
    const std::string environment = read_text(entry.path() / "environ");
    std::size_t start = 0;
    while (start < environment.size()) {
      const auto stop = environment.find('\0', start);
      if (environment.compare(start, (stop == std::string::npos ? environment.size() : stop) - start, wanted) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      if (stop == std::string::npos) break;
      start = stop + 1;
    }
  }
  return found;
}

ServedProgram::ServedProgram(std::filesystem::path home, Options options)
    : home_(std::move(home)), options_(std::move(options)) {
  std::filesystem::create_directories(store());
}

ServedProgram::~ServedProgram() {
  if (running()) stop();
}

::testing::AssertionResult ServedProgram::start() {
  if (running()) return ::testing::AssertionFailure() << "it runs already";
  if (port_ != 0) return start_once();
  // Another process may bind the port between its choosing and the
  // program's own bind: then another is tried.
  for (int attempt = 0;; ++attempt) {
    port_ = port_for_restarts();
    auto started = start_once();
    if (started) return started;
    if (attempt == 4 || errors().find("Address already in use") == std::string::npos) {
      port_ = 0;  // a later start chooses again
      return started;
    }
  }
}

::testing::AssertionResult ServedProgram::start_once() {
  ++starts_;
  const auto out = home_ / ("served-" + std::to_string(starts_) + ".out");
  const auto err = home_ / ("served-" + std::to_string(starts_) + ".err");
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) return ::testing::AssertionFailure() << "cannot write its output files";
  std::vector<std::string> args = {"--serve", "127.0.0.1:" + std::to_string(port_), "--store", store().string(),
                                   "--model", options_.model};
  if (options_.tokens) args.push_back("--tokens");
  EnvChanges env = {{"HOME", home_.string()},
                    {"QIV_MOCK_SCRIPT", options_.script.empty() ? demo_script().string() : options_.script},
                    {"QIV_STOP_GRACE_SECS", "1"},
                    {"QIV_PUBLIC_URL", std::nullopt},
                    {"QIV_TOKEN", std::nullopt}};
  for (const auto& [name, value] : options_.env) env[name] = value;
  pid_ = spawn_child(built_program("app/qiv-desktop"), args, env, home_, out_fd, err_fd, true);
  ::close(out_fd);
  ::close(err_fd);
  if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
  watcher_ = spawn_watcher(pid_, watch_fd_);
  if (watcher_ < 0) {
    kill();
    return ::testing::AssertionFailure() << "could not start the watcher";
  }

  const std::string prefix = "http://127.0.0.1:";
  std::string line;
  int status = 0;
  bool ended = false;
  const bool printed = eventually(
      [&] {
        // Seen unreaped: kill() ends the group while its id is still its own.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
          status = info.si_status;
          return ended = true;
        }
        const std::string text = read_text(out);
        const auto end = text.find('\n');
        if (end == std::string::npos) return false;
        line = text.substr(0, end);
        return true;
      },
      60s, 20ms);
  if (ended) {
    kill();
    return ::testing::AssertionFailure() << "it ended at once (status " << status << "): " << errors();
  }
  if (!printed || !line.starts_with(prefix)) {
    kill();
    return ::testing::AssertionFailure() << "it printed no address: " << line << errors();
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  if (const auto at = line.find("token="); at != std::string::npos) token_ = line.substr(at + 6);
  if (!eventually([&] { return http("GET", "/health").status == 200; }, 60s, 20ms)) {
    kill();
    return ::testing::AssertionFailure() << "its /health never answered: " << errors();
  }
  return ::testing::AssertionSuccess();
}

int ServedProgram::stop() {
  if (!running()) return -1;
  ::kill(-pid_, SIGCONT);
  ::kill(-pid_, SIGINT);
  // Waited for unreaped, so the group's id stays its own while what it
  // started and left behind there is killed.
  siginfo_t info{};
  const bool ended = eventually(
      [&] {
        info.si_pid = 0;
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
      },
      30s, 20ms);
  if (!ended) ADD_FAILURE() << "the program at " << url() << " did not stop on Ctrl-C";
  kill();
  return ended && info.si_code == CLD_EXITED ? info.si_status : -1;
}

// The leader is reaped last: until then its id stays taken, so neither the
// kill here nor the watcher's can reach a group that took the number since
// (this machine hands out ids again within seconds under a full test run).
void ServedProgram::kill() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  if (watch_fd_ >= 0) {
    ::close(watch_fd_);  // the watcher kills what is left of the group and ends
    watch_fd_ = -1;
  }
  if (watcher_ > 0) {
    int status = 0;
    ::waitpid(watcher_, &status, 0);
    watcher_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string ServedProgram::output() const {
  return read_text(home_ / ("served-" + std::to_string(starts_) + ".out"));
}

std::string ServedProgram::errors() const {
  return read_text(home_ / ("served-" + std::to_string(starts_) + ".err"));
}

ProgramResult ServedProgram::command(const std::vector<std::string>& words, const EnvChanges& env) const {
  RunOptions options;
  options.env = {{"QIV_DEVIRIR_HOME", store().string()}, {"HOME", home_.string()}, {"QIV_PUBLIC_URL", std::nullopt}};
  for (const auto& [name, value] : env) options.env[name] = value;
  options.timeout = 60s;
  return run_program(built_program("app/qiv-desktop"), words, options);
}

HttpAnswer ServedProgram::http(std::string_view method, std::string_view path, const std::string& body,
                               const std::vector<std::string>& headers) const {
  // The status comes last, on a line of its own after the body.
  std::vector<std::string> args = {"-sS", "--max-time", "30", "-X", std::string(method), "-w", "\n%{http_code}"};
  for (const auto& header : headers) {
    args.push_back("-H");
    args.push_back(header);
  }
  if (!body.empty()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  }
  args.push_back(url() + std::string(path));
  RunOptions options;
  options.timeout = 60s;
  const ProgramResult run = run_program("/usr/bin/curl", args, options);
  HttpAnswer answer;
  const auto cut = run.out.rfind('\n');
  if (run.exit_code != 0 || cut == std::string::npos) {
    answer.error = run.err;
    return answer;
  }
  answer.status = std::atoi(run.out.c_str() + cut + 1);
  answer.body = run.out.substr(0, cut);
  return answer;
}

Json ServedProgram::rpc(std::string_view method, const Json& params) const {
  const std::string body = print_json(Json{{"method", std::string(method)}, {"params", params}});
  const HttpAnswer answer = http("POST", "/rpc", body, {"x-qiv-token: " + token_});
  return parse_json(answer.body).value_or(Json());
}

}  // namespace qiv::testing

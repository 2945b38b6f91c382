// The program itself served with --serve: the address it prints, a request
// over it, and the stop on Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

struct Program {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  // Reads the pipe until a line end has arrived or `wait` passed.
  static std::string read_line(int fd, std::chrono::milliseconds wait) {
    std::string text;
    char c;
    while (text.empty() || text.back() != '\n') {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      if (::read(fd, &c, 1) != 1) break;
      text += c;
    }
    return text;
  }
};

using Env = std::vector<std::pair<std::string, std::string>>;

// The program served on loopback with the mock model, in `home`; `env` is
// set on top of HOME, the demo script and the grace.
Program start(const std::filesystem::path& home, const std::string& grace, const Env& env = {}) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  const std::string program = qiv::testing::built_program("app/qiv-desktop").string();
  const std::string script = std::string(std::getenv("QIV_SOURCE_DIR") ? std::getenv("QIV_SOURCE_DIR") : ".") +
                             "/page/demo/mock-script.json";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QIV_MOCK_SCRIPT", script.c_str(), 1);
    ::setenv("QIV_STOP_GRACE_SECS", grace.c_str(), 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::chdir(home.c_str());
    ::execl(program.c_str(), program.c_str(), "--serve", "127.0.0.1:0", "--store", (home / "store").c_str(),
            "--model", "mock:demo", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Program{pid, out[0], err[0]};
}

struct Address {
  std::uint16_t port = 0;
  std::string token;
};

// The port and token of the address line the program prints first.
Address address_of(const std::string& line) {
  const std::string prefix = "http://127.0.0.1:";
  if (!line.starts_with(prefix)) return {};
  const auto slash = line.find('/', prefix.size());
  const auto token = line.find("token=");
  if (slash == std::string::npos || token == std::string::npos) return {};
  return Address{static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size()))),
                 line.substr(token + 6, line.find_first_of("\r\n", token) - token - 6)};
}

// One host call over /rpc, as the page makes it: the answer's envelope.
Json rpc(const Address& at, std::string_view method, const Json& params) {
  testing::RawClient client(at.port);
  const std::string body = Json{{"method", std::string(method)}, {"params", params}}.dump();
  client.send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(at.port) + "\r\nx-qiv-token: " + at.token +
              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  return parse_json(testing::body_of(client.read_until_close())).value_or(Json());
}

// Everything the pipe still gives until it closes.
std::string read_rest(int fd) {
  std::string text;
  for (std::string line; !(line = Program::read_line(fd, 30s)).empty();) text += line;
  return text;
}

TEST(ServedProgram, PrintsItsAddressServesAndStopsOnCtrlC) {
  for (const std::string grace : {"0", " 7 "}) {
    qiv::testing::TempDir dir;
    Program p = start(dir.path(), grace);
    const std::string line = Program::read_line(p.out, 60s);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line << Program::read_line(p.err, 1s);
    const auto slash = line.find('/', prefix.size());
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
    const std::string rest = line.substr(slash);
    EXPECT_EQ(rest.size(), 2 + 6 + 32 + 1) << line;
    EXPECT_TRUE(rest.starts_with("/?token=")) << line;
    EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", 8), rest.size() - 1) << line;

    testing::RawClient client(port);
    client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(testing::status_of(client.read_answer()), "200 OK");

    ASSERT_EQ(::kill(p.pid, SIGINT), 0);
    const std::string seconds = grace == "0" ? "0" : "7";
    EXPECT_EQ(Program::read_line(p.err, 30s), "stopping: letting work reach a safe point (up to " + seconds + "s)\n");
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(p.out);
    ::close(p.err);
  }
}

// A service manager's stop and a closed terminal end the served program as
// Ctrl-C does: the same line, the same grace, and a turn that is running
// stops at its safe point, so the next start finds it stopped, not cut off.
TEST(ServedProgram, StopsOnTermAndHangupAsOnCtrlCLettingARunningTurnFinish) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    qiv::testing::TempDir dir;
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + (i < 39 ? " " : "");
    const auto script = dir.write("slow-script.json", Json::array({Json{{"content", words}}}).dump());
    const Env env = {{"QIV_MOCK_SCRIPT", script.string()}, {"QIV_MOCK_DELAY_MS", "40"}};
    Program p = start(dir.path(), "30", env);
    const Address at = address_of(Program::read_line(p.out, 60s));
    ASSERT_NE(at.port, 0) << Program::read_line(p.err, 1s);
    const Json started = rpc(at, "send", Json{{"text", "Count for me"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(p.pid, signal), 0);
    EXPECT_EQ(Program::read_line(p.err, 30s), "stopping: letting work reach a safe point (up to 30s)\n");
    EXPECT_EQ(read_rest(p.err), "") << "nothing more: the work reached its safe point in time";
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s) << "within the grace";
    ::close(p.out);
    ::close(p.err);

    // The next start reads the turn as it ended, its answer whole.
    Program again = start(dir.path(), "0", env);
    const Address next = address_of(Program::read_line(again.out, 60s));
    ASSERT_NE(next.port, 0) << Program::read_line(again.err, 1s);
    const Json sessions = rpc(next, "sessions", Json{{"all", true}});
    std::optional<Json> turn;
    for (const Json& session : sessions.value("result", Json::array())) {
      const Json read = rpc(next, "chat_read", Json{{"session", session.value("id", "")}});
      for (const Json& row : read.value("result", Json::object()).value("transcript", Json::array())) {
        if (row.value("input", "") == "Count for me") turn = row;
      }
    }
    // Stopped at its safe point and saved as stopped; a turn cut off by the
    // end of the process would read as interrupted.
    ASSERT_TRUE(turn.has_value()) << sessions.dump();
    EXPECT_EQ(turn->value("interrupted", false), false) << turn->dump();
    EXPECT_FALSE(turn->contains("unfinished")) << turn->dump();
    EXPECT_EQ(turn->value("cancelled", false), true) << turn->dump();
    ASSERT_EQ(::kill(again.pid, SIGINT), 0);
    ASSERT_EQ(::waitpid(again.pid, &status, 0), again.pid);
    ::close(again.out);
    ::close(again.err);
  }
}

}  // namespace
}  // namespace qiv::ui

// The program itself served with --serve: the address it prints, a request
// over it, and the stop on Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

Program start(const std::filesystem::path& home, const std::string& grace) {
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
    ::chdir(home.c_str());
    ::execl(program.c_str(), program.c_str(), "--serve", "127.0.0.1:0", "--model", "mock:demo",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Program{pid, out[0], err[0]};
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

}  // namespace
}  // namespace qiv::ui

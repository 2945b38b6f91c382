/*
 * Runs shells and small programs on real pseudo-terminals and checks what they print and what is
 * left of their sessions. start opens the terminal and unwraps the result; Screen then drains the
 * output on a second thread, so the test can poll for text while the program goes on. A Screen is
 * declared after its Pty, because its reader uses the Pty until it is joined. The hang-up tests
 * end the session and then search the process list for survivors.
 */
#include "qiv/os/pty.hpp"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>

#include "qiv/core/threads.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::os {
namespace {

using namespace std::chrono_literals;
using qiv::testing::eventually;

// Everything the terminal printed so far, read on a thread of its own.
class Screen {
 public:
  // read_some allows one reader at a time, so a test that has a Screen leaves reading to it. An
  // error and an ended output both finish the loop, so ended() alone does not tell them apart.
  explicit Screen(Pty& pty)
      : reader_("pty-test-reader", [this, &pty](std::stop_token stop) {
          std::array<char, 4096> buffer{};
          while (true) {
            auto got = pty.read_some(buffer, stop);
            if (!got || *got == 0) break;
            // Locked only after read_some returns: holding the lock while waiting for output would
            // block text() and ended().
            const std::lock_guard hold(mutex_);
            text_.append(buffer.data(), *got);
          }
          const std::lock_guard hold(mutex_);
          ended_ = true;
        }) {}
  std::string text() const {
    const std::lock_guard hold(mutex_);
    return text_;
  }
  bool ended() const {
    const std::lock_guard hold(mutex_);
    return ended_;
  }
  bool shows(std::string_view needle) const {
    return eventually([&] { return text().find(needle) != std::string::npos; }, 20s);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool ended_ = false;
  Thread reader_;  // last: stopped and joined before the text goes
};

// EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A failed
// start gives nullptr, so each caller asserts before using the result.
std::unique_ptr<Pty> start(Command command, PtySize size = {}) {
  auto pty = Pty::start(command, size);
  EXPECT_TRUE(pty) << (pty ? "" : pty.error().message);
  return pty ? std::move(*pty) : nullptr;
}

// A list that cannot be read counts as alive, so the tests fail rather than pass unchecked.
// Matching the session also finds jobs that have a process group of their own.
bool session_alive(pid_t leader) {
  auto all = list_processes();
  if (!all) return true;
  for (const auto& p : *all) {
    if (!p.zombie() && (p.session == leader || p.pid == leader)) return true;
  }
  return false;
}

TEST(PtyTest, BashSeesTheOpenedSizeAndTheResizedOne) {
  auto pty = start({.program = "bash", .args = {"--norc", "--noprofile", "-c", "stty size; read line; stty size"}},
                   {.cols = 100, .rows = 30});
  ASSERT_TRUE(pty);
  Screen screen(*pty);
  // stty prints rows before columns, so 100 columns by 30 rows show as "30 100". The shell then
  // waits in read, which keeps the second stty until after the resize.
  ASSERT_TRUE(screen.shows("30 100")) << screen.text();
  ASSERT_TRUE(pty->resize({.cols = 120, .rows = 50}));
  ASSERT_TRUE(pty->write_all("\r", {}, std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(screen.shows("50 120")) << screen.text();
  // The program's end ends the output.
  EXPECT_TRUE(eventually([&] { return screen.ended(); }, 20s));
}

TEST(PtyTest, TheEnvironmentCarriesTermUnlessTheCommandSetsIt) {
  struct Case {
    const char* name;
    EnvironmentBase base;
    std::map<std::string, std::optional<std::string>> env;
    std::string expected_lines;  // what `env` prints, sorted, or a part of it
    bool whole;
  };
  // The terminal turns each newline the program prints into "\r\n", which is why the expected text
  // has both.
  const Case cases[] = {
      {"program base", EnvironmentBase::program, {}, "TERM=xterm-256color", false},
      {"a pair named TERM", EnvironmentBase::program, {{"TERM", "dumb"}}, "TERM=dumb", false},
      {"cleared", EnvironmentBase::empty, {{"A_PAIR", "1"}}, "A_PAIR=1\r\nTERM=xterm-256color\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // env's output ends with a marker line, so the whole of it is known to be in.
    auto pty = start({.program = "/bin/sh",
                      .args = {"-c", "/usr/bin/env | LC_ALL=C /usr/bin/sort; echo end-of-env"},
                      .env_base = c.base,
                      .env = c.env});
    ASSERT_TRUE(pty);
    Screen screen(*pty);
    ASSERT_TRUE(screen.shows("end-of-env")) << screen.text();
    const std::string text = screen.text();
    if (c.whole) {
      // /bin/sh adds PWD of its own; nothing of the program's comes through.
      std::string without_pwd;
      for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find("\r\n", at);
        // The line keeps its ending: "A_PAIR=1\r\n" at 0 has end 8 and length 10. The last piece
        // may lack one, as the marker can show before its line end arrives.
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
        if (line.rfind("PWD=", 0) != 0 && line.rfind("end-of-env", 0) != 0) without_pwd += line;
        if (end == std::string::npos) break;
        at = end + 2;
      }
      EXPECT_EQ(without_pwd, c.expected_lines);
    } else {
      EXPECT_NE(text.find(c.expected_lines + "\r\n"), std::string::npos) << text;
      if (c.env.contains("TERM")) {
        EXPECT_EQ(text.find("xterm-256color"), std::string::npos) << text;
      }
    }
  }
}

TEST(PtyTest, HangingUpEndsAShellThatIgnoresTheHangup) {
  auto pty = start({.program = "bash", .args = {"--norc", "--noprofile", "-c", "trap '' HUP; echo ready; sleep 1000"}});
  ASSERT_TRUE(pty);
  const pid_t leader = pty->pid();
  {
    Screen screen(*pty);
    // "ready" is printed after the trap is set, so the hang-up cannot arrive while the shell would
    // still die of it.
    ASSERT_TRUE(screen.shows("ready"));
    pty->hang_up();
  }
  EXPECT_FALSE(session_alive(leader));
}

TEST(PtyTest, AnInteractiveShellsJobsEndWithIt) {
  // Job control puts the sleep in a group of its own within the session.
  auto pty = start({.program = "bash", .args = {"--norc", "--noprofile", "-i"}});
  ASSERT_TRUE(pty);
  const pid_t leader = pty->pid();
  {
    Screen screen(*pty);
    // The terminal may echo the typed line, but that holds "job-$((40+2))"; "job-42" appears only
    // once bash has evaluated it, after starting the background job.
    ASSERT_TRUE(pty->write_all("trap '' HUP; (trap '' HUP; sleep 1000) & echo job-$((40+2))\r", {},
                               std::chrono::steady_clock::now() + 10s));
    ASSERT_TRUE(screen.shows("job-42")) << screen.text();
    pty->hang_up();
  }
  EXPECT_FALSE(session_alive(leader));
}

TEST(PtyTest, ReadsAndWritesAfterHangUpAnswerClosed) {
  auto pty = start({.program = "/bin/cat"});
  ASSERT_TRUE(pty);
  pty->hang_up();
  std::array<char, 16> buffer{};
  // After a hang-up reading reports an ended output, not an error, while writing and resizing
  // fail.
  auto got = pty->read_some(buffer, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  auto wrote = pty->write_all("x", {}, std::nullopt);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message, "the terminal is closed");
  EXPECT_FALSE(pty->resize({}));
}

TEST(PtyTest, AMissingProgramOrFolderIsRefused) {
  auto missing = Pty::start({.program = "no-such-program-here"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessErrorKind::NotFound);
  qiv::testing::TempDir dir;
  auto no_folder = Pty::start({.program = "/bin/sh", .cwd = dir.path() / "gone"}, {});
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().message.find("could not run /bin/sh"), std::string::npos) << no_folder.error().message;
}

TEST(PtyTest, AStopEndsAWaitingRead) {
  auto pty = start({.program = "/bin/cat"});
  ASSERT_TRUE(pty);
  std::stop_source source;
  std::jthread stopper([&] {
    // Most likely while the read already waits; a stop before it ends it
    // the same way.
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  // cat has no input and so prints nothing, which leaves the stop as what ends this read.
  std::array<char, 16> buffer{};
  auto got = pty->read_some(buffer, source.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ProcessErrorKind::Stopped);
}

}  // namespace
}  // namespace qiv::os

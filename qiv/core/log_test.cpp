#include "qiv/core/log.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "qiv/core/scrub.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool written;
};

TEST(LogFilter, DirectivesChooseTheLongestMatchingTarget) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(qiv::testing::redirect_log(dir.path()));
  const FilterCase cases[] = {
      {"warn", Level::warn, "qiv_store", true},
      {"warn", Level::info, "qiv_store", false},
      {"", Level::warn, "qiv_store", true},  // empty keeps the default
      {"error", Level::warn, "qiv_store", false},
      {"qiv_runtime=debug", Level::debug, "qiv_runtime::harness", true},
      {"qiv_runtime=debug", Level::debug, "qiv_runtimex", false},
      {"qiv_runtime=debug", Level::debug, "qiv_store", false},
      {"qiv_runtime=debug,qiv_runtime::harness=error", Level::warn, "qiv_runtime::harness", false},
      {"qiv_runtime=debug,qiv_runtime::harness=error", Level::debug, "qiv_runtime::engine", true},
      {"off", Level::error, "qiv_store", false},
      {"bogus,info", Level::info, "qiv_store", true},
      {"INFO", Level::info, "qiv_store", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    set_filter(c.directives);
    const std::string marker = "filter case " + std::to_string(i) + ";";
    event(c.level, c.target, marker);
    flush();
    const auto text = qiv::testing::read_file(dir / "qiv.log");
    EXPECT_EQ(text.find(marker) != std::string::npos, c.written) << c.directives << " / " << c.target;
  }
  set_filter("warn");
}

TEST(LogFile, WritesFilteredEventsWithFields) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(qiv::testing::redirect_log(dir.path()));
  set_filter("warn");
  warn("qiv_store::writer", "busy", {{"error", "database is locked"}, {"tries", "3"}});
  info("qiv_store::writer", "hidden");
  flush();
  auto text = qiv::testing::read_file(dir / "qiv.log");
  EXPECT_NE(text.find("qiv_store::writer: busy error=\"database is locked\" tries=3"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST(LogFile, LineBreaksFromOutsideTextCannotForgeLines) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(qiv::testing::redirect_log(dir.path()));
  set_filter("warn");
  warn("qiv_store::writer", "failed\nqiv_forged: injected",
       {{"error", "bad\r\nqiv_forged: injected"}, {"name", "a\x01" "b"}, {"path", "C:\\x \"y\""}});
  flush();
  auto text = qiv::testing::read_file(dir / "qiv.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("qiv_store::writer: failed\\nqiv_forged: injected error=\"bad\\r\\nqiv_forged: injected\" "
                      "name=\"a\\x01b\" path=\"C:\\\\x \\\"y\\\"\""),
            std::string::npos)
      << text;
}

TEST(LogFile, SecretsInTheMessageAndEveryFieldAreScrubbed) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(qiv::testing::redirect_log(dir.path()));
  set_filter("warn");
  const std::string key = "sk-" + std::string(40, 'a');
  // A key of no known shape that the process holds.
  const std::string held = "logHeld7" + std::string(20, 'q') + "9Zt";
  hold_secret(held);
  warn("qiv_runtime::harness", "call failed: Authorization: Bearer " + key + " then " + held,
       {{"error", "401 for key " + key}, {"url", "https://me:hunter2pw@example.test/v1"},
        {"env", "OPENAI_API_KEY=plainvalue123"}, {"reply", "invalid key " + held}});
  flush();
  auto text = qiv::testing::read_file(dir / "qiv.log");
  EXPECT_NE(text.find("reply=\"invalid key [redacted]\""), std::string::npos) << text;
  for (const std::string& secret : {std::string("sk-aaaa"), std::string("hunter2pw"), std::string("plainvalue123"),
                                    std::string("logHeld7")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

TEST(LogFile, LargeFileIsSetAsideAtOpening) {
  qiv::testing::TempDir dir;
  std::string big(kRotateBytes + 1, 'x');
  dir.write("qiv.log", big);
  ASSERT_TRUE(qiv::testing::redirect_log(dir.path()));
  EXPECT_EQ(std::filesystem::file_size(dir / "qiv.log.1"), kRotateBytes + 1);
  EXPECT_LT(std::filesystem::file_size(dir / "qiv.log"), 100u);

  // Exactly at the limit the file stays.
  qiv::testing::TempDir other;
  other.write("qiv.log", std::string(kRotateBytes, 'x'));
  ASSERT_TRUE(qiv::testing::redirect_log(other.path()));
  EXPECT_FALSE(std::filesystem::exists(other / "qiv.log.1"));
}

// A file just under the limit, so the next lines take it past.
void nearly_full_log(const qiv::testing::TempDir& dir) {
  dir.write("qiv.log", std::string(kRotateBytes - 10, 'x'));
  ASSERT_TRUE(qiv::testing::redirect_log(dir.path()));
  set_filter("warn");
}

TEST(LogFile, IsSetAsideWhenItPassesItsSizeWhileRunning) {
  qiv::testing::TempDir dir;
  nearly_full_log(dir);
  warn("qiv_store", "first line past the limit");
  EXPECT_FALSE(std::filesystem::exists(dir / "qiv.log.1"));
  warn("qiv_store", "second line");
  flush();
  EXPECT_GT(std::filesystem::file_size(dir / "qiv.log.1"), kRotateBytes);
  const auto text = qiv::testing::read_file(dir / "qiv.log");
  EXPECT_NE(text.find("second line"), std::string::npos) << text;
  EXPECT_EQ(text.find("first line"), std::string::npos) << text;
}

// qiv.log.1 cannot be replaced by a file: the log is emptied instead, its first
// line says why (once, not at every line), and it keeps to its size through
// every later rotation.
TEST(LogFile, AFailedRotationIsReportedOnceAndTheLogStaysBounded) {
  qiv::testing::TempDir dir;
  dir.write("qiv.log.1/keep", "a folder in the way");
  nearly_full_log(dir);
  const std::string filler(1000, 'y');
  for (int i = 0; i < 12'000; ++i) warn("qiv_store", filler);
  flush();
  EXPECT_LE(std::filesystem::file_size(dir / "qiv.log"), kRotateBytes + 2000);
  const auto text = qiv::testing::read_file(dir / "qiv.log");
  const std::string notice = "the log could not be set aside as qiv.log.1 and was emptied instead";
  const auto first = text.find(notice);
  EXPECT_LT(first, 100u) << text.substr(0, 300);
  EXPECT_EQ(text.find(notice, first + 1), std::string::npos) << "reported more than once";
  EXPECT_EQ(qiv::testing::read_file(dir / "qiv.log.1/keep"), "a folder in the way");
}

TEST(LogFile, ALinkOrFifoInItsPlaceIsRefusedAndLeftAlone) {
  qiv::testing::TempDir dir;
  const auto target = dir.write("target", "keep");
  std::filesystem::create_symlink(target, dir / "qiv.log");
  auto linked = qiv::testing::redirect_log(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, FileErrorKind::refused);
  EXPECT_NE(linked.error().message.find((dir / "qiv.log").string()), std::string::npos) << linked.error().message;
  EXPECT_EQ(qiv::testing::read_file(target), "keep");

  qiv::testing::TempDir other;
  ASSERT_EQ(::mkfifo((other / "qiv.log").c_str(), 0600), 0);
  auto fifo = qiv::testing::redirect_log(other.path());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, FileErrorKind::refused);
}

// The sink is installed once per process; a second install fails quietly:
// nothing is opened or set aside for it and the first file keeps the log.
// Run in a process of its own, since other tests have redirected the log.
TEST(LogInstallDeathTest, ASecondInstallChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          qiv::testing::TempDir first;
          qiv::testing::TempDir second;
          second.write("qiv.log", std::string(kRotateBytes + 1, 'x'));
          const auto installed = init(first.path());
          const auto again = init(second.path());
          set_filter("warn");
          warn("qiv_store", "after the second install");
          flush();
          ok = installed && *installed && again && !*again && !std::filesystem::exists(second / "qiv.log.1") &&
               std::filesystem::file_size(second / "qiv.log") == kRotateBytes + 1 &&
               qiv::testing::read_file(first / "qiv.log").find("after the second install") != std::string::npos;
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogFile, WriteErrorsNeverReachTheErrorStream) {
  qiv::testing::TempDir dir;
  ASSERT_TRUE(qiv::testing::redirect_log(dir.path()));
  set_filter("warn");
  // Past this size every write fails with EFBIG.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) error("qiv_store", std::string(100, 'z'));
  flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, "");
  EXPECT_LE(std::filesystem::file_size(dir / "qiv.log"), 64u);
}

}  // namespace
}  // namespace qiv::log

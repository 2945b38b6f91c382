#include "qiv/reach/run_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qiv::reach {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

os::Command shell(std::string script) {
  os::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

TEST(RunLoopTest, OutputsHeldOpenAfterTheExitCostTheirGraceEach) {
  // The child that inherited both pipes outlives the shell.
  const auto start = Clock::now();
  auto run = run_collected(shell("sleep 30 & echo hi; echo err >&2"), SshInput::none(), 60s, {});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->out, "hi\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->status.code, 0);
  EXPECT_GE(took, 2 * kOutputGrace - 200ms);
  EXPECT_LT(took, 2 * kOutputGrace + 3s);
}

TEST(RunLoopTest, TheLimitAndTheStopTokenEndTheRun) {
  auto limited = run_collected(shell("sleep 30"), SshInput::none(), 0.3s, {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, RunFaultKind::time_limit);

  std::stop_source source;
  std::jthread stopper([&] {
    // A stop that comes while the command runs, not before it starts: a stop
    // set first is another case (the run ends at once either way).
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  const auto start = Clock::now();
  auto stopped = run_collected(shell("sleep 30"), SshInput::none(), 60s, source.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, RunFaultKind::stopped);
  EXPECT_LT(Clock::now() - start, 5s);

  // A limit too large for the clock waits without one.
  auto unlimited = run_collected(shell("echo fine"), SshInput::none(), std::chrono::duration<double>(1e300), {});
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->out, "fine\n");
}

TEST(RunLoopTest, TheInputIsStreamedWholeOrTheRunSaysItWasNot) {
  auto counted = run_collected(shell("wc -c"), SshInput::text(std::string(3'000'000, 'a')), 60s, {});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->out, "3000000\n");
  EXPECT_FALSE(counted->send_error);

  auto unread = run_collected(shell("exit 0"), SshInput::text(std::string(3'000'000, 'a')), 60s, {});
  ASSERT_TRUE(unread);
  EXPECT_TRUE(unread->send_error);

  auto missing = run_collected(shell("cat"), SshInput::from_file("/no/such/file"), 60s, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunFaultKind::send);

  auto not_started = run_collected(os::Command{.program = "/no/such/program"}, SshInput::none(), 60s, {});
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind, RunFaultKind::start);
}

}  // namespace
}  // namespace qiv::reach

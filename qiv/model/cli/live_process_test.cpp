/*
 * Drives LiveProcess with real /bin/sh children, and StderrTail directly with byte strings. The
 * scripts set up the awkward moments: half lines, children that never read, children that answer
 * early and grandchildren that ignore signals. Many end in a read or a long sleep to keep the
 * child alive, so that the end of its output cannot be what makes a call return. Limits of several
 * seconds are there to stop a broken build from hanging and are not expected to be reached.
 */
#include "qiv/model/cli/live_process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "qiv/core/errno_text.hpp"

namespace qiv::model::cli {
namespace {

using namespace std::chrono_literals;

// Returns null when the start fails, after recording the failure. The function returns a value, so
// the fatal ASSERT macros cannot be used in it.
std::unique_ptr<LiveProcess> sh(const std::string& script) {
  auto live = LiveProcess::spawn(os::Command{.program = "/bin/sh", .args = {"-c", script}});
  EXPECT_TRUE(live.has_value()) << (live ? "" : live.error().message);
  return live ? std::move(*live) : nullptr;
}

// Shows the error's message when the kind is wrong, and returns the text even then.
std::string line_of(const LiveLine& line) {
  EXPECT_EQ(line.kind, LiveLine::Kind::line) << (line.error ? line.error->message : "");
  return line.text;
}

// Whether process `pid` (not necessarily ours) ends within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  // A grandchild cannot be waited for with waitpid, but a pidfd can be opened for it and polled.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when the process terminates, even if nobody has reaped it yet. Poll
  // gives 0 when the limit passes first.
  const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  ::close(fd);
  return ended;
}

TEST(LiveProcess, CrLfAndALastLineWithoutEndThenClosed) {
  auto live = sh("printf 'one\\r\\ntwo'");
  EXPECT_EQ(line_of(live->next_line(5s, {})), "one");
  EXPECT_EQ(line_of(live->next_line(5s, {})), "two");
  EXPECT_EQ(live->next_line(5s, {}).kind, LiveLine::Kind::closed);
  // Closed is a lasting answer: once the buffer is empty and the output has ended, each further
  // call says the same.
  EXPECT_EQ(live->next_line(0ms, {}).kind, LiveLine::Kind::closed);
}

TEST(LiveProcess, PartialLineIsKeptAcrossATimeOut) {
  // The child writes half a line, then waits for our line before ending it.
  auto live = sh("printf 'half'; read -r word; printf ' %s\\n' \"$word\"");
  // Holds whether or not "half" has arrived within 20 ms, since there is no feed yet in either
  // case.
  EXPECT_EQ(live->next_line(20ms, {}).kind, LiveLine::Kind::timed_out);
  ASSERT_TRUE(live->send_line("done", {}, {}));
  EXPECT_EQ(line_of(live->next_line(5s, {})), "half done");
}

TEST(LiveProcess, ACompleteLineIsReturnedForAZeroWait) {
  auto live = sh("printf 'a\\nb\\n'; read -r never");
  // One printf puts out both lines, so after this call "b" waits in the buffer or the pipe. The
  // read in the script keeps the output open, so "b" is returned for its feed and not because the
  // output ended.
  EXPECT_EQ(line_of(live->next_line(5s, {})), "a");
  EXPECT_EQ(line_of(live->next_line(0ms, {})), "b");
}

TEST(LiveProcess, LineThatIsNotUtf8Fails) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The good line before it must still
  // come through.
  auto live = sh("printf 'ok\\n\\377\\n'");
  EXPECT_EQ(line_of(live->next_line(5s, {})), "ok");
  const auto bad = live->next_line(5s, {});
  EXPECT_EQ(bad.kind, LiveLine::Kind::failed);
}

TEST(LiveProcess, StopEndsTheWaitForALine) {
  auto live = sh("read -r never");
  std::stop_source stop;
  // Requested before the call, so the result does not depend on timing. A stop that went unnoticed
  // would show as a 60 second wait.
  stop.request_stop();
  const auto line = live->next_line(60s, stop.get_token());
  ASSERT_EQ(line.kind, LiveLine::Kind::failed);
  EXPECT_EQ(line.error->kind, os::ProcessErrorKind::Stopped);
}

TEST(LiveProcess, StderrKeepsItsLastLinePastTheTailsBound) {
  // Each printf writes 99 digits and a feed, so 100 rounds put 10,000 bytes ahead of the last
  // line.
  auto live = sh("i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i >&2; i=$((i+1)); done; echo 'last words' >&2");
  // The collector runs on its own thread, so the tail is complete only once the end of standard
  // error has been seen.
  ASSERT_TRUE(live->wait_stderr_end(10s, {}));
  EXPECT_EQ(live->stderr_last_line(), "last words");
}

TEST(StderrTail, CutsAtACharacterBoundaryAndReadsBlankAsEmpty) {
  StderrTail tail;
  tail.append("\xC3\xA9");                          // "é", two bytes
  // The sum is 2 + (bound - 1), one byte too many. The cut starts at 1, which is the second byte
  // of "é", and moves on to 2, so just the x's remain.
  tail.append(std::string(kStderrTailBytes - 1, 'x'));  // one byte over: the cut falls inside "é"
  EXPECT_EQ(tail.text(), std::string(kStderrTailBytes - 1, 'x'));

  StderrTail blank;
  blank.append("  \n\t\r\n \n");
  EXPECT_EQ(blank.last_line(), "");
  StderrTail lines;
  lines.append("first\r\nsecond line\r\n\n");
  EXPECT_EQ(lines.last_line(), "second line");
}

TEST(LiveProcess, SendAfterExitFailsWithoutHanging) {
  auto live = sh("exit 3");
  // Waiting for the exit first makes sure that the reading end of the pipe is gone, so the send
  // below must fail.
  ASSERT_TRUE(live->wait_exit({}, std::chrono::steady_clock::now() + 10s));
  // Asking again still gives the status, because wait_exit did not reap the child.
  const auto status = live->try_wait();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 3);
  const auto sent = live->send_line("hello", {}, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, os::ProcessErrorKind::InputClosed);
  EXPECT_EQ(sent.error().message, errno_text(EPIPE));
  EXPECT_TRUE(is_closed_pipe(sent.error()));
  EXPECT_EQ(live->next_line(5s, {}).kind, LiveLine::Kind::closed);
  // Our own end closed reads the same way to a caller.
  live->close_stdin();
  // Here in_ is already -1, so send refuses before it writes anything.
  const auto again = live->send_line("hello", {}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, os::ProcessErrorKind::InputClosed);
}

TEST(LiveProcess, RunningChildAnswersTryWaitWithNone) {
  auto live = sh("read -r never");
  const auto status = live->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
}

TEST(LiveProcess, AMissingProgramIsNotFound) {
  // find_program fails before a thread is started, so the error comes from the caller's own
  // thread.
  const auto live = LiveProcess::spawn(os::Command{.program = "/nonexistent/qiv-no-such-tool"});
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().kind, os::ProcessErrorKind::NotFound);
}

TEST(LiveProcess, ShutdownEndsTheChildAndItsGrandchildPromptly) {
  // The shell and the sleep it starts ignore TERM and INT, so this passes only if the group gets a
  // signal that cannot be ignored. The echoed pid also proves that the grandchild exists before
  // the shutdown.
  auto live = sh("trap '' TERM INT; sleep 1000 & echo $!; wait");
  const pid_t grandchild = std::stoi(line_of(live->next_line(5s, {})));
  // Read now, because live is moved away below.
  const pid_t child = live->pid();
  const auto began = std::chrono::steady_clock::now();
  LiveProcess::shutdown(std::move(live));
  // Five seconds is also shutdown's default wait, so staying under it shows that the exit ended
  // the wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(ends_within(grandchild, 5s));
  EXPECT_TRUE(ends_within(child, 5s));
}

TEST(LiveProcess, DropEndsTheGrandchild) {
  auto live = sh("sleep 1000 & echo $!; wait");
  const pid_t grandchild = std::stoi(line_of(live->next_line(5s, {})));
  // Dropping does not wait for the exit, which is why the check below allows time for it.
  live.reset();
  EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(LiveProcess, OutlivesTheThreadThatStartedIt) {
  // A kept child serves later turns on other threads: the thread of the
  // first turn ending must not end it.
  std::unique_ptr<LiveProcess> live;
  // The join matters: the starting thread has ended before the child is used.
  std::thread([&] { live = sh("while read -r line; do echo \"got $line\"; done"); }).join();
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->send_line("ping", {}, {}));
  EXPECT_EQ(line_of(live->next_line(5s, {})), "got ping");
}

TEST(LiveProcess, ALongLineIsEchoedWhileItIsStillBeingSent) {
  // cat answers before it has read all of the line: without draining its
  // output during the send, both sides would wait on full pipes.
  auto live = sh("exec cat");
  // 1 MiB is far more than a pipe holds by default, so the send has to wait for cat many times.
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(live->send_line(big, {}, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(line_of(live->next_line(60s, {})), big);
}

TEST(LiveProcess, SendToAChildThatNeverReadsIsBoundedByItsDeadlineAndStop) {
  auto live = sh("exec sleep 1000");
  const std::string big(1 << 20, 'z');
  const auto deadline = live->send_line(big, {}, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().kind, os::ProcessErrorKind::Deadline);
  std::stop_source stop;
  stop.request_stop();
  // The first send left the pipe full, so this one gets EAGAIN on its first write and comes
  // straight to the stop check. No deadline is given, so the stop must be what ends it.
  const auto stopped = live->send_line(big, stop.get_token(), {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, os::ProcessErrorKind::Stopped);
}

}  // namespace
}  // namespace qiv::model::cli

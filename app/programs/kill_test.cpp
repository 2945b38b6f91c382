// The computer that holds a chat of this one killed outright in the middle of
// the chat's turn: this one says so in words while it is gone, and once it
// is started again the turn it lost is settled there as interrupted, read
// alike on both sides, with no file of its left half-written and no process
// of it left behind. And the test process killed in its turn: the program it
// served does not outlive it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/programs/two_programs.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::app {
namespace {

TEST_F(Programs, AComputerKilledInAHeldTurnIsSaidNotToAnswerAndSettlesTheTurnAsInterrupted) {
  // Its model holds back its answer far longer than the test runs.
  there.options().env["QIV_MOCK_DELAY_MS"] = "600000";
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  link();
  ASSERT_FALSE(HasFatalFailure());
  const std::string session = hold_a_chat();
  ASSERT_FALSE(session.empty());
  const Json sent = here.rpc("send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  ASSERT_TRUE(runs_turn(there, session, "Pack for me"));

  const pid_t group = there.pid();
  there.kill();
  // Nothing of it outlives the kill: not its group, nor anything it started
  // on its home elsewhere (a process killed is gone once it is reaped).
  EXPECT_TRUE(qiv::testing::eventually([&] { return ::kill(-group, 0) == -1 && errno == ESRCH; }, 30s, 20ms));
  EXPECT_TRUE(qiv::testing::eventually([&] { return qiv::testing::processes_at_home(there.home()).empty(); }, 30s, 20ms))
      << ::testing::PrintToString(qiv::testing::processes_at_home(there.home()));

  // Here the chat is said not to answer, in words, and a message sent to it
  // meanwhile is refused in the same words.
  const std::string gone = std::string(kPlace) + " is not answering";
  Json refused;
  EXPECT_TRUE(qiv::testing::eventually(
      [&] {
        refused = here.rpc("chat_read", Json{{"session", session}});
        return !error_of(refused).empty();
      },
      60s, 50ms))
      << refused.dump();
  EXPECT_EQ(error_of(refused), gone);
  EXPECT_EQ(error_of(here.rpc("send", Json{{"text", "Still there?"}})), gone);

  // Started again (its model now quick), it settles the turn it lost.
  there.options().env["QIV_MOCK_DELAY_MS"] = "0";
  ASSERT_TRUE(there.start());
  const auto [turns, settled] =
      transcript_when(there, session, [](const Json& read) { return read.size() == 1; });
  ASSERT_TRUE(settled) << turns.dump();
  EXPECT_EQ(turns[0]["input"], "Pack for me");
  EXPECT_EQ(turns[0].value("interrupted", false), true) << turns.dump();
  EXPECT_EQ(turns[0].value("unfinished", ""), "Interrupted before it finished.") << turns.dump();
  EXPECT_EQ(turns[0].value("answer", "?"), "") << turns.dump();

  // Here the chat reads as it does there and takes its next turn.
  const auto [alike, read_alike] = transcript_when(here, session, [&](const Json& read) { return read == turns; });
  EXPECT_TRUE(read_alike) << alike.dump();
  const Json resent = here.rpc("send", Json{{"text", "Pack again"}});
  ASSERT_TRUE(resent.value("ok", false)) << resent.dump();
  const auto [next, answered] = transcript_when(here, session, [](const Json& read) {
    return read.size() == 2 && read[1].value("answer", "") == "Packed: passport, charger and jacket.";
  });
  EXPECT_TRUE(answered) << next.dump() << there.errors();

  stop_both_leaving_nothing();
  // Nothing of what it was writing when it was killed is left half-written.
  EXPECT_EQ(half_written(there.home()), std::vector<std::filesystem::path>());
  const auto check = qiv::testing::run_program("/usr/bin/sqlite3", {(there.store() / "meta.db").string(),
                                                                     "PRAGMA integrity_check;"});
  EXPECT_EQ(check.out, "ok\n") << check.err;
}

// The test process itself killed, as a runner's timeout kills it: the
// program it served goes with it, whole, though nothing of the test ran on.
TEST(ServedProgramWatch, AProgramDoesNotOutliveItsKilledTestProcess) {
  qiv::testing::TempDir dir;
  const auto home = dir / "orphaned";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The stand-in for a test process: it serves a program and waits to be
    // killed, never stopping it.
    ::close(ready[0]);
    ServedProgram program(home, ServedProgram::Options{});
    if (!program.start()) ::_exit(1);
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // A stand-in stuck before it answers fails the test instead of holding it.
  pollfd answer{.fd = ready[0], .events = POLLIN, .revents = 0};
  char byte = 0;
  const bool started = ::poll(&answer, 1, 60'000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  EXPECT_TRUE(started) << "the stand-in did not serve its program";
  const auto served = qiv::testing::processes_at_home(home);
  EXPECT_EQ(served.empty(), !started) << ::testing::PrintToString(served);

  ::kill(test, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(qiv::testing::eventually([&] { return qiv::testing::processes_at_home(home).empty(); }, 30s, 20ms))
      << ::testing::PrintToString(qiv::testing::processes_at_home(home));
}

}  // namespace
}  // namespace qiv::app

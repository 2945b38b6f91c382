/*
 * Runs real shells that scatter sleep processes over sessions and parents, then checks which of
 * them are gone after a group, a choice of processes or the Subreaper is ended. Each sleep gets a
 * duration from token, by which running_sleep_with finds its pid, 0 meaning that none runs. A test
 * waits until its sleeps run, ends something, and polls for the expected ones to vanish, because
 * starting and dying both take a moment. Sleeps meant to survive are killed by the test once it
 * has seen them alive.
 */
#include "qiv/os/process_tree.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qiv/os/process_group.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/eventually.hpp"

namespace qiv::os {
namespace {

using namespace std::chrono_literals;


// A number of seconds no other test sleeps: what a test started is told
// apart by it.
std::string token(int n) { return std::to_string(700 + n) + ".0" + std::to_string(::getpid()); }

// A shell started as the registry starts one: its own session and group,
// with the mark (when there is one) in its environment.
pid_t start_marked(const std::string& mark, const std::string& line) {
  Command command{.program = "/bin/sh",
                  .args = {"-c", line},
                  .stdout_mode = Stdio::null,
                  .stderr_mode = Stdio::null,
                  .die_with_parent = false};
  // An empty mark sets no variable. Callers that pass one also strip the variable with env -u or
  // env -i in their script, which covers a mark the test itself may have inherited.
  if (!mark.empty()) command.env[std::string(kGroupMarkVariable)] = mark;
  auto spawned = spawn_piped(command, "/bin/sh");
  // ASSERT_* needs a function that returns void, so a failed start is only recorded here and the
  // caller gets -1.
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().full_text());
  return spawned ? spawned->pid : -1;
}

TEST(ProcessTree, TheStatOfAProcessIsItsParentGroupAndStartTime) {
  // The 22nd field of /proc/self/stat, counted after the command name.
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // A command name may itself hold spaces or ')', so splitting starts behind the last ')'. That
  // makes fields[0] the state, field 3 of the line, and puts field 22, the start time, at index 22
  // - 3 = 19.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  ASSERT_GT(fields.size(), 20U);
  const auto self = process_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->start_ticks, std::stoull(fields[19]));
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  // The process is busy reading its own entry at that moment, so it shows as running.
  EXPECT_EQ(self->state, 'R');
  // /proc has no entry for pid 0, so this is the case of a process that does not exist.
  EXPECT_FALSE(process_stat(0));
}

TEST(ProcessTree, AGroupEndsWhatLeftItAndWhatItsMarkReachesButNoOtherMark) {
  const std::string mark = new_group_mark();
  const std::string other_mark = new_group_mark();
  EXPECT_EQ(mark.size(), 32U);
  EXPECT_NE(mark, other_mark);
  const auto left = token(1), orphan = token(2), cleared = token(3), foreign = token(4);
  // setsid leaves the group with a live parent; setsid -f orphans its child;
  // env -u drops the mark but the parent lives; the last one carries
  // another group's mark.
  const pid_t leader = start_marked(
      mark, "setsid sleep " + left + " & setsid -f sleep " + orphan + "; env -u QIV_PROCESS_GROUP setsid sleep " +
                cleared + " & QIV_PROCESS_GROUP=" + other_mark + " setsid -f sleep " + foreign + "; wait");
  ProcessGroup group = ProcessGroup::attach(leader, mark);
  // Without this wait a sleep that had not started yet would pass for one that was ended.
  for (const auto& t : {left, orphan, cleared, foreign}) {
    ASSERT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(t) != 0; })) << t;
  }
  EXPECT_TRUE(carries_group_mark(qiv::testing::running_sleep_with(orphan), mark));
  EXPECT_FALSE(carries_group_mark(qiv::testing::running_sleep_with(foreign), mark));
  EXPECT_TRUE(carries_group_mark(qiv::testing::running_sleep_with(foreign), {})) << "an empty mark asks for any";
  EXPECT_FALSE(*group.is_empty());

  auto stopped = stop_group(group);
  ASSERT_TRUE(stopped) << stopped.error().full_text();
  // The first sleep can be found by its mark and by its parent, the second by its mark alone, and
  // the third only through the shell that still waits for it.
  for (const auto& t : {left, orphan, cleared}) {
    EXPECT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(t) == 0; })) << t << " outlived its group";
  }
  // This one has another mark and, after setsid -f, no parent in the group, so neither way leads
  // to it.
  const pid_t kept = qiv::testing::running_sleep_with(foreign);
  EXPECT_NE(kept, 0) << "another group's process is not this group's to end";
  if (kept != 0) ::kill(kept, SIGKILL);
}

// Both shells carry the same mark, so the choice alone would pick both sleeps; only the second
// argument keeps the other one out. The shell given there is not below itself, so just its sleep
// is ended by the call.
TEST(ProcessTree, AChoiceWithinAProcessLooksOnlyBelowIt) {
  const std::string mark = new_group_mark();
  const auto below = token(5), beside = token(6);
  const pid_t under = start_marked(mark, "sleep " + below + " & wait");
  const pid_t apart = start_marked(mark, "sleep " + beside + " & wait");
  ASSERT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(below) != 0 && qiv::testing::running_sleep_with(beside) != 0; }));
  end_process_trees([&](const ProcessStat& p) { return carries_group_mark(p.pid, mark); }, under);
  EXPECT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(below) == 0; }));
  EXPECT_NE(qiv::testing::running_sleep_with(beside), 0) << "a process beside it is not below it";
  {
    // Their ends end the rest.
    auto first = ProcessGroup::attach(apart, mark);
    auto second = ProcessGroup::attach(under, mark);
  }
  EXPECT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(beside) == 0; }));
}

TEST(Subreaper, OrphansBecomeItsChildrenAreReapedAndMarkedOnesEndWithIt) {
  // Has to come before the shells start: an orphan goes to the nearest subreaper at the moment its
  // parent ends, so one made earlier would end up elsewhere.
  auto adopted = Subreaper::adopt();
  ASSERT_TRUE(adopted) << adopted.error().full_text();
  auto reaper = std::move(*adopted);
  const std::string mark = new_group_mark();
  const auto marked = token(7), unmarked = token(8);
  // Each shell orphans its sleep at once; the program adopts both.
  const pid_t a = start_marked(mark, "setsid -f sleep " + marked);
  const pid_t b = start_marked({}, "env -u QIV_PROCESS_GROUP setsid -f sleep " + unmarked);
  ASSERT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(marked) != 0 && qiv::testing::running_sleep_with(unmarked) != 0; }));
  EXPECT_EQ(process_stat(qiv::testing::running_sleep_with(marked))->parent, ::getpid()) << "the orphan is the program's child";

  // The shells are ours (spawn_piped): never reaped by the reaper.
  ASSERT_TRUE(testing::eventually([&] { return process_stat(a) && process_stat(a)->zombie(); }));
  ASSERT_TRUE(testing::eventually([&] { return process_stat(b) && process_stat(b)->zombie(); }));
  // Two rounds, because one sighting never reaps a zombie; after a single round the shells would
  // still be there even if nobody had noted them as owned.
  reaper->reap_round();
  reaper->reap_round();
  // Getting the pid back proves that the zombie was still there. Had the reaper taken it, waitpid
  // would return -1 with ECHILD.
  EXPECT_EQ(::waitpid(a, nullptr, WNOHANG), a) << "its owner reaps it";
  EXPECT_EQ(::waitpid(b, nullptr, WNOHANG), b);

  // An orphan that ends is reaped once it was seen as a zombie twice.
  const pid_t orphan = qiv::testing::running_sleep_with(unmarked);
  ::kill(orphan, SIGKILL);
  // With a round each second, the first sighting comes up to one second after the death and the
  // reaping a round later, so the zombie is there for about one to two seconds for this poll to
  // catch.
  ASSERT_TRUE(testing::eventually([&] { return process_stat(orphan) && process_stat(orphan)->zombie(); }));
  EXPECT_TRUE(testing::eventually([&] { return !process_stat(orphan); })) << "the reaper's thread reaps it";

  const auto person = token(9);
  const pid_t c = start_marked({}, "env -u QIV_PROCESS_GROUP setsid -f sleep " + person);
  ASSERT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(person) != 0; }));
  ::waitpid(c, nullptr, 0);
  // Looked up before the reset: afterwards the sleep can no longer be found by its duration, and
  // the waitpid at the end needs its pid.
  const pid_t marked_pid = qiv::testing::running_sleep_with(marked);
  reaper.reset();
  EXPECT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(marked) == 0; })) << "a marked process ends with it";
  const pid_t kept = qiv::testing::running_sleep_with(person);
  EXPECT_NE(kept, 0) << "what is not marked (an application the person opened) keeps running";
  if (kept != 0) ::kill(kept, SIGKILL);
  // Both stay the test's children: reaped here.
  ::waitpid(marked_pid, nullptr, 0);
  if (kept != 0) ::waitpid(kept, nullptr, 0);
}

// The wait status the keeper reports for the program started below it.
int reported_status(int fd) {
  // Stays -1 when the pipe ends without a report; the size check below fails then as well. The
  // function closes the descriptor, so a caller can ask only once.
  int status = -1;
  ssize_t got = 0;
  pollfd ready{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 10'000), 1) << "the keeper reports within 10 s";
  do {
    got = ::read(fd, &status, sizeof status);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof status));
  return status;
}

TEST(Subreaper, AKeeperHoldsWhatClearsItsEnvironmentAndOrphansItselfAndEndsWithTheProgram) {
  auto adopted = Subreaper::adopt();
  ASSERT_TRUE(adopted) << adopted.error().full_text();
  auto reaper = std::move(*adopted);
  const std::string mark = new_group_mark();
  const auto cleared = token(10), person = token(11);
  // env -i wipes the mark and setsid -f takes away the parent, so only its place below the keeper
  // still ties this sleep to the program.
  Command command{.program = "/bin/sh",
                  .args = {"-c", "env -i setsid -f sleep " + cleared + "; exit 4"},
                  .stdout_mode = Stdio::null,
                  .stderr_mode = Stdio::null,
                  .die_with_parent = false,
                  .keep_descendants = true};
  command.env[std::string(kGroupMarkVariable)] = mark;
  auto spawned = spawn_piped(command, "/bin/sh");
  ASSERT_TRUE(spawned) << spawned.error().full_text();
  EXPECT_NE(spawned->program, spawned->pid) << "the shell runs below its keeper";
  const int status = reported_status(spawned->status);
  // The report is a raw wait status, not an exit code: exit 4 arrives as 4 * 256 = 1024, which is
  // the number a failure would print.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;

  ASSERT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(cleared) != 0; }));
  const pid_t orphan = qiv::testing::running_sleep_with(cleared);
  EXPECT_FALSE(carries_group_mark(orphan, {})) << "it cleared its environment";
  EXPECT_EQ(process_stat(orphan)->parent, spawned->pid) << "the keeper, not the program, adopted it";
  EXPECT_EQ(process_stat(spawned->pid)->group, spawned->pid) << "the keeper leads its group";
  // One whose shell had no keeper: the program adopts it, as an application
  // the person opened.
  const pid_t opener = start_marked({}, "env -i setsid -f sleep " + person);
  ASSERT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(person) != 0; }));
  ::waitpid(opener, nullptr, 0);

  reaper.reset();
  EXPECT_TRUE(testing::eventually([&] { return qiv::testing::running_sleep_with(cleared) == 0; }))
      << "the program's end ends what its keeper holds";
  // Either counts as ended: a dead keeper stays a zombie until its owner, here the test, waits for
  // it.
  EXPECT_TRUE(testing::eventually([&] { return !process_stat(spawned->pid) || process_stat(spawned->pid)->zombie(); }));
  ::waitpid(spawned->pid, nullptr, 0);
  const pid_t kept = qiv::testing::running_sleep_with(person);
  EXPECT_NE(kept, 0) << "what no keeper holds and no mark names keeps running";
  if (kept != 0) {
    ::kill(kept, SIGKILL);
    ::waitpid(kept, nullptr, 0);
  }
}

TEST(Subreaper, AProgramThatCannotStartBelowAKeeperFailsAsWithoutOne) {
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> cwd;
    std::string message;
  };
  // The first case lacks the program, the second only the folder to start in. Both give ENOENT,
  // and the message names the program even when the folder is what is missing.
  const std::vector<Case> cases{
      {"/no/such/program-qiv", std::nullopt, "could not run /no/such/program-qiv: No such file or directory"},
      {"/bin/sh", "/no/such/folder-qiv", "could not run /bin/sh: No such file or directory"},
  };
  for (const auto& c : cases) {
    Command command{.program = c.program, .cwd = c.cwd, .die_with_parent = false, .keep_descendants = true};
    auto spawned = spawn_piped(command, c.program);
    ASSERT_FALSE(spawned) << c.program;
    EXPECT_EQ(spawned.error().message, c.message);
  }
}

}  // namespace
}  // namespace qiv::os

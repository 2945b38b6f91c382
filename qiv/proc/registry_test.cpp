/*
 * Runs the process registry against real shells, servers and signals, and checks what it reports,
 * saves and ends. A test usually builds a Fixture, starts a command line through it and then
 * compares states, events, running.json and the processes the system still shows. The registry's
 * work happens on threads of its own, so results are waited for: `eventually` polls a condition
 * and `collect` gathers events until a predicate holds. Tests that judge events subscribe before
 * they start anything, so that the first event is among those they get. Processes that must be
 * told apart from other sleeps get a duration from `token`, and the crash test runs this same
 * binary again as the program that dies.
 */
#include "qiv/proc/registry.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "qiv/core/json.hpp"
#include "qiv/core/scrub.hpp"
#include "qiv/os/process_tree.hpp"
#include "qiv/proc/proc_test_support.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::proc {
namespace {

using namespace testing;


// Port 0 lets the kernel choose a free port, so the registry can learn the address only from what
// the server prints; -u keeps Python from holding that line back in a buffer.
TEST(ProcessRegistry, APythonServerBecomesReadyAtItsAddressAndTheEventsComeInOrder) {
  Fixture fx;
  auto events = fx.registry->subscribe();
  const auto info = fx.start("/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1", std::nullopt, "/home");
  ASSERT_TRUE(eventually([&] { return fx.state_of(info.id) == State::ready; }));
  const auto ready = *fx.registry->info(info.id);
  ASSERT_TRUE(ready.url);
  EXPECT_TRUE(ready.url->starts_with("http://localhost:")) << *ready.url;
  const std::string port = ready.url->substr(17, ready.url->size() - 18);
  EXPECT_EQ(*ready.url, "http://localhost:" + port + "/");
  // Asked before the stop, since the address of an ended process no longer counts among the
  // project's ports.
  EXPECT_EQ(fx.registry->ports_of_project(fx.project.path()), std::vector<std::uint16_t>{static_cast<std::uint16_t>(std::stoi(port))});

  ASSERT_TRUE(fx.registry->stop(info.id));
  const auto got = collect(events, [](const std::vector<Event>& e) {
    int changed = 0;
    for (const auto& x : e) changed += x.type == Event::Type::changed ? 1 : 0;
    return changed >= 3;  // ready, the stop, the exit
  });
  ASSERT_GE(got.size(), 4U);
  EXPECT_EQ(got.front().type, Event::Type::started);
  // The first 32 characters reach just past `"id`, so the check fixes the tag and the nesting
  // without depending on the id given.
  EXPECT_EQ(print_json(event_json(got.front())).substr(0, 32), R"({"type":"started","process":{"id)");
  bool saw_output = false;
  bool saw_ready = false;
  for (const auto& e : got) {
    if (e.type == Event::Type::output) saw_output = true;
    if (e.type == Event::Type::changed && e.process.state == State::ready) {
      saw_ready = true;
      // The address to open is the url found in the output joined with the "/home" passed to
      // start; the url itself keeps the bare "/".
      EXPECT_EQ(e.open, "http://localhost:" + port + "/home");
    }
  }
  EXPECT_TRUE(saw_output);
  EXPECT_TRUE(saw_ready);
  // The exit's change comes after every output.
  EXPECT_EQ(got.back().type, Event::Type::changed);
  // The exit that follows a stop must not turn the state into exited, and the signal that ended
  // the shell leaves no code.
  EXPECT_EQ(got.back().process.state, State::stopped);
  EXPECT_FALSE(got.back().process.code);
}

TEST(ProcessRegistry, AServerOnIpv6AloneIsFoundByTheSecondProbe) {
  Fixture fx;
  Listener free_port(true);
  const auto port = free_port.port();
  // Closed so that node can bind the port itself; left open, the listener would answer the probe
  // in node's place.
  free_port.close();
  const auto info = fx.start("node -e \"require('http').createServer((q,s)=>s.end('x')).listen(" +
                                 std::to_string(port) + ",'::1')\"",
                             port);
  // Waits for any state but running, so a node that fails at once is reported by the next check
  // together with its output, not by a wait that runs out.
  ASSERT_TRUE(eventually([&] { return fx.state_of(info.id) != State::running; }));
  const auto ready = *fx.registry->info(info.id);
  EXPECT_EQ(ready.state, State::ready) << fx.registry->output_tail(info.id, 2000).value_or("");
  EXPECT_EQ(ready.url, "http://localhost:" + std::to_string(port) + "/");
}

TEST(ProcessRegistry, StoppingAShellEndsEverythingItStartedAndKeepsNoCode) {
  Fixture fx;
  const auto info = fx.start("bash -c 'sleep 600 & sleep 600 & wait'");
  const auto group = static_cast<pid_t>(info.pid);
  // At least three are bash and its two sleeps; the bound holds whether or not the outer shell
  // replaces itself with bash. Stopping earlier could miss the sleeps and prove nothing about
  // them.
  ASSERT_TRUE(eventually([&] { return qiv::testing::live_group_members(group) >= 3; }));
  const auto running = qiv::testing::read_file(fx.store.path() / "processes" / "running.json");
  EXPECT_FALSE(running.ends_with("\n"));
  // Matches the line feed, the indent and "pid" as the first key in one piece, so a change of
  // layout or of key order shows here.
  EXPECT_NE(running.find("\n  {\n    \"pid\": " + std::to_string(info.pid)), std::string::npos) << running;

  const auto stopped = fx.registry->stop(info.id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, State::stopped);
  EXPECT_EQ(qiv::testing::live_group_members(group), 0);
  EXPECT_FALSE(std::filesystem::exists(fx.store.path() / "processes" / "running.json"));
  // The exit waiter sees the end and leaves it stopped, without a code.
  auto entry = fx.registry->find(info.id);
  // Lets the exit waiter have its turn before state and code are read again. Read straight after
  // the stop, they would not show whether the waiter writes over them.
  ASSERT_TRUE(eventually([&] { return entry->wake().generation() >= 2; }));
  EXPECT_EQ(fx.state_of(info.id), State::stopped);
  EXPECT_FALSE(fx.registry->info(info.id)->code);
  // A stop of an ended process answers it as it is.
  EXPECT_EQ(fx.registry->stop(info.id)->state, State::stopped);
  EXPECT_FALSE(fx.registry->stop("p99"));
}


// A number of seconds no other test sleeps: what a test started is told
// apart by it.
std::string token(int n) { return std::to_string(800 + n) + ".0" + std::to_string(::getpid()); }

// Each sleep gets away from the shell a little further. The first has a session of its own but is
// still the shell's child; the second has also lost its parent, because `setsid -f` forks and its
// first process ends; the third has lost its environment too, so neither group, parent nor mark
// leads to it, and only the keeper above it does. The closing `wait` keeps the shell alive for the
// stop.
TEST(ProcessRegistry, AStopEndsWhatLeftTheGroupOrClearedItsMarkAndTheRegistrysEndWhatAnEndedShellLeft) {
  Fixture fx;
  const auto left = token(1), orphan = token(2), after_exit = token(3), cleared = token(8),
             cleared_after_exit = token(9);
  const auto info = fx.start("setsid sleep " + left + " & setsid -f sleep " + orphan + "; env -i setsid -f sleep " +
                             cleared + "; wait");
  ASSERT_TRUE(eventually([&] {
    return qiv::testing::running_sleep_with(left) != 0 && qiv::testing::running_sleep_with(orphan) != 0 &&
           qiv::testing::running_sleep_with(cleared) != 0;
  }));
  ASSERT_EQ(fx.registry->stop(info.id)->state, State::stopped);
  EXPECT_EQ(qiv::testing::running_sleep_with(left), 0) << "a process in a session of its own still ends with the stop";
  EXPECT_EQ(qiv::testing::running_sleep_with(orphan), 0) << "so does one whose parent had ended";
  // Polled, unlike the two before it: for a process without the mark the test asks only that it
  // ends soon, not that it is gone when the stop returns.
  EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(cleared) == 0; }))
      << "and one that cleared its environment, mark and all, and lost its parent";

  // The shell ends at once; what it left runs on until the registry goes.
  const auto ended = fx.start("setsid -f sleep " + after_exit + " >/dev/null 2>&1; env -i setsid -f sleep " +
                              cleared_after_exit + " >/dev/null 2>&1");
  // The sleeps must be seen running after the shell's end; otherwise finding none later would not
  // show that the registry ended them.
  ASSERT_TRUE(eventually([&] {
    return fx.ended(ended.id) && qiv::testing::running_sleep_with(after_exit) != 0 &&
           qiv::testing::running_sleep_with(cleared_after_exit) != 0;
  }));
  // Drops the fixture's reference, and with it the registry, whose destructor ends what is left.
  // This works because the threads do not own the registry: they hold the entry, and the exit
  // waiter has only a weak reference.
  fx.registry.reset();
  EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(after_exit) == 0; }));
  EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(cleared_after_exit) == 0; }));
}

// Writes a running.json by hand over three real processes, of which only the first agrees with its
// record. A registry that opens on it must end that one and its child and leave the other two
// running.
TEST(ProcessRegistry, WhatALeftBehindRunningJsonListsEndsWhenARegistryOpens) {
  qiv::testing::TempDir store;
  const auto folder = store.path() / "processes";
  std::filesystem::create_directories(folder);
  const std::string mark = os::new_group_mark();
  const auto child = token(4), reused = token(5), other = token(6);
  // As the last program left them: a shell and what it started, with the
  // group's mark; a process that took a recorded pid later (another start
  // time); another program's process, with no mark of ours. The last two are
  // also recorded as keepers: one with another start time, one that is no
  // keeper by its name.
  auto start = [](const std::string& line, std::optional<std::string> with_mark) {
    // Spawned without a registry, so these are the test's own children: they get no keeper, no
    // registry destructor ends them, and an ended one stays a zombie until the test reaps it.
    os::Command command{.program = "/bin/sh", .args = {"-c", line}, .stdout_mode = os::Stdio::null,
                        .stderr_mode = os::Stdio::null, .die_with_parent = false};
    if (with_mark) command.env[std::string(os::kGroupMarkVariable)] = *with_mark;
    auto spawned = os::spawn_piped(command, "/bin/sh");
    EXPECT_TRUE(spawned);
    return spawned ? spawned->pid : -1;
  };
  // `exec` makes the last sleep take over the shell's pid, so the recorded pid is the process that
  // sleeps token(7). The child was detached first and can be tied to the record only by the mark
  // it inherited.
  const pid_t shell = start("setsid -f sleep " + child + "; exec sleep " + token(7), mark);
  const pid_t later = start("exec sleep " + reused, os::new_group_mark());
  const pid_t unmarked = start("exec sleep " + other, std::nullopt);
  ASSERT_TRUE(eventually([&] {
    return qiv::testing::running_sleep_with(child) != 0 && qiv::testing::running_sleep_with(token(7)) != 0 && qiv::testing::running_sleep_with(reused) != 0 &&
           qiv::testing::running_sleep_with(other) != 0;
  }));
  Json records = Json::array();
  auto record = [&](pid_t pid, std::uint64_t start_ticks, const std::string& group) {
    records.push_back(Json::object({{"pid", pid}, {"command", "x"}, {"started", 1}, {"recorded", 2},
                                    {"start_ticks", start_ticks}, {"group", group}}));
  };
  // Pid, start time and mark are all the true ones, which is the only combination that allows the
  // shell to be ended.
  record(shell, os::process_stat(shell)->start_ticks, mark);
  // The pid is right but the start time is one tick off, as when the number was given to another
  // process. The group is a fresh mark too, not the one this process carries, so a search by mark
  // does not lead to it either.
  record(later, os::process_stat(later)->start_ticks + 1, os::new_group_mark());
  records.back()["keeper"] = later;
  records.back()["keeper_start_ticks"] = os::process_stat(later)->start_ticks + 1;
  // Here pid and start time are right and only the mark fails, since the process carries none. The
  // keeper fields below agree as well, which leaves the process name, that of a sleep, as the one
  // thing that keeps it from being ended as a keeper.
  record(unmarked, os::process_stat(unmarked)->start_ticks, os::new_group_mark());
  records.back()["keeper"] = unmarked;
  records.back()["keeper_start_ticks"] = os::process_stat(unmarked)->start_ticks;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the registry reads it.
  std::ofstream(folder / "running.json") << print_json_pretty(records);

  auto registry = ProcessRegistry::open({.folder = folder, .shell = own_shell()});
  EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(token(7)) == 0 && qiv::testing::running_sleep_with(child) == 0; }))
      << "the recorded shell and what it started ended";
  EXPECT_NE(qiv::testing::running_sleep_with(reused), 0) << "another process now under a recorded pid is left alone";
  EXPECT_NE(qiv::testing::running_sleep_with(other), 0) << "another program's process is left alone";
  EXPECT_FALSE(std::filesystem::exists(folder / "running.json"));
  for (const pid_t pid : {shell, later, unmarked}) {
    auto group = os::ProcessGroup::attach(pid);  // ends and reaps it
  }

  // A file that is not a list is set aside, not read as empty.
  std::ofstream(folder / "running.json") << "{not json";
  // The right side runs first: the new registry opens, and sets the file aside, while the old one
  // still exists. Resetting the old one beforehand would let its destructor delete running.json
  // before it was read.
  registry = ProcessRegistry::open({.folder = folder, .shell = own_shell()});
  EXPECT_EQ(qiv::testing::read_file(folder / "running.json.bad"), "{not json");
}

// The crash test sets these in the environment of the second run of this binary. The first two
// must both be there for the child to do anything; of the third only the presence counts, not the
// value.
constexpr const char* kCrashRootVariable = "QIV_PROC_TEST_CRASH_ROOT";
constexpr const char* kCrashCommandVariable = "QIV_PROC_TEST_CRASH_COMMAND";
constexpr const char* kCrashAfterEndVariable = "QIV_PROC_TEST_CRASH_AFTER_END";

// Not a test of its own: the program of WhatACrashLeftRunningEndsAtTheNextOpen,
// which starts a process and dies without a stop (once the shell ended,
// when told so).
TEST(ProcessRegistryChildProcess, StartThenDieWithoutStopping) {
  const char* root = std::getenv(kCrashRootVariable);
  const char* command = std::getenv(kCrashCommandVariable);
  // In an ordinary run of the whole suite the variables are unset and the test steps aside;
  // without this it would kill the test program itself.
  if (root == nullptr || command == nullptr) GTEST_SKIP() << "runs only as the child of another test";
  const std::filesystem::path project = std::filesystem::path(root) / "project";
  auto registry = ProcessRegistry::open({.folder = std::filesystem::path(root) / "processes", .shell = own_shell()});
  // The empty folder is the project itself, and the empty stop token can never ask for a stop.
  auto started = registry->start(project, "", command, std::nullopt, std::nullopt, {});
  if (!started) {
    // The parent looks for "RESULT started", so the error's text in its place fails the parent's
    // check and is shown there. Returning also skips the kill below.
    std::printf("\nRESULT %s\n", started.error().text().c_str());
    return;
  }
  // The command says when all it starts has been started.
  bool ready = eventually([&] { return std::filesystem::exists(project / "launched"); });
  if (ready && std::getenv(kCrashAfterEndVariable) != nullptr) {
    // With the third variable set, the death must come after the registry has noted the shell's
    // end, so that running.json is the one written for an ended shell whose keeper still holds
    // something.
    ready = eventually([&] {
      const auto info = registry->info(started->info.id);
      return info && info->state == State::exited;
    });
  }
  std::printf("\nRESULT %s\n", ready ? "started" : "not ready");
  // SIGKILL runs no destructors and flushes nothing. That is what leaves running.json and the
  // processes behind, and it is also why the line has to be flushed here: printed into a pipe it
  // would still sit in the buffer and be lost.
  std::fflush(stdout);
  ::raise(SIGKILL);
}

// Whether the shell still runs or has ended, what it left below its keeper
// ends at the next open, the keeper too.
TEST(ProcessRegistry, WhatACrashLeftRunningEndsAtTheNextOpenAlsoBelowItsKeeper) {
  for (const bool shell_ended : {false, true}) {
    SCOPED_TRACE(shell_ended ? "the shell had ended" : "the shell still ran");
    qiv::testing::TempDir root;
    std::filesystem::create_directories(root.path() / "project");
    // Gives the two rounds separate durations, 810 to 812 and 820 to 822 seconds, so a sleep left
    // by the first round cannot be taken for one of the second.
    const int base = shell_ended ? 20 : 10;
    const auto marked = token(base), cleared = token(base + 1), shell = token(base + 2);
    qiv::testing::RunOptions options;
    options.env[kCrashRootVariable] = root.path().string();
    // `launched` is touched only after both detached sleeps were forked, which is the sign the
    // child program waits for. Without the final `exec sleep` the shell ends right there; with it
    // the shell's pid stays alive as the third sleep.
    options.env[kCrashCommandVariable] = "setsid -f sleep " + marked + " >/dev/null 2>&1; env -i setsid -f sleep " +
                                         cleared + " >/dev/null 2>&1; touch launched" +
                                         (shell_ended ? std::string() : "; exec sleep " + shell);
    if (shell_ended) options.env[kCrashAfterEndVariable] = "1";
    options.timeout = std::chrono::seconds(60);
    // What the dead program leaves comes to this test, which reaps it, as
    // the program's own parent would.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL), 0);
    // Starts this same test binary again with a filter that picks only the child test, so registry
    // and keeper behave exactly as in this program.
    const auto child = qiv::testing::run_program(
        "/proc/self/exe", {"--gtest_filter=ProcessRegistryChildProcess.StartThenDieWithoutStopping"}, options);
    ASSERT_NE(child.out.find("RESULT started"), std::string::npos) << child.out << child.err;
    // Death by this signal shows that the child reached its end without an orderly shutdown.
    ASSERT_EQ(child.signal, SIGKILL);
    // `launched` says only that the processes were forked, and a fork may not have become a sleep
    // yet, so each is looked for by its duration. The third is never started when the shell has
    // ended; its check after the open then holds from the outset.
    ASSERT_TRUE(eventually([&] {
      return qiv::testing::running_sleep_with(marked) != 0 && qiv::testing::running_sleep_with(cleared) != 0 &&
             (shell_ended || qiv::testing::running_sleep_with(shell) != 0);
    }));
    // The keeper the cleared one was left to, found as the test sees it.
    const pid_t orphan = qiv::testing::running_sleep_with(cleared);
    // The process that forked this sleep has ended, and the kernel hands an orphan to the nearest
    // subreaper above it, here the keeper. The value is 0 when the sleep can no longer be read.
    const pid_t keeper = os::process_stat(orphan) ? os::process_stat(orphan)->parent : 0;

    auto registry = ProcessRegistry::open({.folder = root.path() / "processes", .shell = own_shell()});
    EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(shell) == 0; })) << "the recorded shell";
    EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(marked) == 0; })) << "what carries its mark";
    EXPECT_TRUE(eventually([&] { return qiv::testing::running_sleep_with(cleared) == 0; }))
        << "what cleared its environment and lost its parent, below the keeper";
    // Since the program died, the keeper is a child of this test, which has not waited for it yet.
    // An ended keeper may therefore still be listed as a zombie, and that counts as gone.
    EXPECT_TRUE(eventually([&] {
      const auto stat = os::process_stat(keeper);
      return !stat || stat->zombie();
    })) << "the keeper itself";
    // What a failure here left is this test's own to end; all of it is reaped.
    for (const pid_t pid : {qiv::testing::running_sleep_with(marked), qiv::testing::running_sleep_with(cleared), keeper}) {
      // The guard is needed because 0 stands for "not found" here, while kill with pid 0 would
      // signal the test's own process group.
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    // Each poll reaps at most one child. A result of 0 means some still run, so the wait goes on
    // until waitpid fails with ECHILD, when no child is left to disturb the next round or a later
    // test.
    EXPECT_TRUE(eventually([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 10s));
    ::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL);
  }
}

// Compares the record with what /proc says of the shell and its parent. These are the values the
// next open relies on to decide whether a pid still belongs to the same process.
TEST(ProcessRegistry, RunningJsonRecordsTheShellsStartAndItsGroupsMark) {
  Fixture fx;
  const auto info = fx.start("sleep 600");
  auto records = parse_json(qiv::testing::read_file(fx.store.path() / "processes" / "running.json"));
  ASSERT_TRUE(records && records->is_array() && records->size() == 1U);
  const Json& r = (*records)[0];
  EXPECT_EQ(r["start_ticks"], os::process_stat(static_cast<pid_t>(info.pid))->start_ticks);
  // The shell's keeper, its parent.
  const auto keeper = os::process_stat(os::process_stat(static_cast<pid_t>(info.pid))->parent);
  ASSERT_TRUE(keeper);
  EXPECT_EQ(keeper->name, os::kKeeperName);
  EXPECT_EQ(r["keeper"], keeper->pid);
  EXPECT_EQ(r["keeper_start_ticks"], keeper->start_ticks);
  ASSERT_TRUE(r["group"].is_string());
  // Once the shell runs (before its exec it still has the program's
  // environment).
  EXPECT_TRUE(eventually([&] { return os::carries_group_mark(static_cast<pid_t>(info.pid), r["group"].get<std::string>()); }));
  // Collected in file order and compared as a list, so a key that is added, renamed or moved fails
  // here. The opening registry reads these same names, as the test with the handwritten file
  // shows.
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "command", "started", "recorded", "start_ticks", "group", "keeper",
                                            "keeper_start_ticks"}));
}

// The replaced check always says that the group still has members, so the stop waits out its limit
// of 5 s at most, logs a warning and returns. The state must be stopped all the same, so a caller
// is not left with a process that seems to run.
TEST(ProcessRegistry, AGroupThatDoesNotStopLeavesTheProcessStopped) {
  qiv::testing::LogCapture log("warn");
  RegistryOptions options;
  options.group_empty = [](const os::ProcessGroup&) -> std::expected<bool, os::ProcessError> { return false; };
  Fixture fx(std::move(options));
  const auto info = fx.start("sleep 600");
  const auto stopped = fx.registry->stop(info.id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, State::stopped);
  EXPECT_NE(log.text().find("the process group did not stop"), std::string::npos) << log.text();
}

TEST(ProcessRegistry, AnExitRecordsItsCodeAfterAllOutput) {
  Fixture fx;
  auto events = fx.registry->subscribe();
  const auto info = fx.start("echo last words; exit 3");
  // The command has no port and prints no address, so no readiness change can come and the first
  // `changed` is the exit.
  const auto got = collect(events, [](const std::vector<Event>& e) {
    return !e.empty() && e.back().type == Event::Type::changed;
  });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().process.state, State::exited);
  EXPECT_EQ(got.back().process.code, 3);
  EXPECT_EQ(fx.registry->output_tail(info.id, 100), "last words\n");
  // Not polled: by the time the exit is announced the file must already be gone.
  EXPECT_FALSE(std::filesystem::exists(fx.store.path() / "processes" / "running.json"));
}

// Only an exit status is a code: a process ended by a signal has none.
TEST(ProcessRegistry, ADeathBySignalRecordsNoCode) {
  Fixture fx;
  auto events = fx.registry->subscribe();
  // `$$` is the pid of the shell that runs the line, so the shell kills itself and the keeper
  // reports a signal, not an exit status.
  const auto info = fx.start("kill -KILL $$");
  const auto got = collect(events, [](const std::vector<Event>& e) {
    return !e.empty() && e.back().type == Event::Type::changed;
  });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().process.state, State::exited);
  // The message is built only when the check fails, that is when there is a code, so the
  // dereference never meets an empty optional.
  EXPECT_FALSE(got.back().process.code) << *got.back().process.code;
  EXPECT_FALSE(fx.registry->info(info.id)->code);
}

TEST(ProcessRegistry, TheRingKeepsTheLast262144Bytes) {
  Fixture fx;
  // Of 300,000 digits the first 37,856 drop out, and the kept part begins with the digit 6. The
  // text has no line feed, so there is no whole line to begin at and the view is expected to give
  // everything the ring holds.
  const auto info = fx.start("/usr/bin/python3 -c \"import sys; sys.stdout.write(''.join(str(i % 10) for i in range(300000)))\"");
  ASSERT_TRUE(eventually([&] { return fx.ended(info.id); }));
  std::string all;
  for (int i = 0; i < 300000; ++i) all.push_back(static_cast<char>('0' + i % 10));
  const auto kept = fx.registry->output_of(info.id, fx.project.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 262144U);
  EXPECT_EQ(*kept, all.substr(300000 - 262144));
  EXPECT_FALSE(fx.registry->output_of(info.id, fx.store.path()));  // another project
}

// The bytes \303 and \251 together are one character in UTF-8, "é". The go files force three
// separate reads: the first half on standard output, "x " on standard error, then the second half
// on standard output. With one buffer shared by both streams, the half character would be joined
// to the "x".
TEST(ProcessRegistry, ACharacterCutOnStandardOutputIsNotCompletedByStandardError) {
  Fixture fx;
  auto events = fx.registry->subscribe();
  const auto go = fx.project.path();
  // Each read ends in white space, which lets the secret scrubber give it
  // out at once.
  const auto info = fx.start("printf '\\303'; while [ ! -e go1 ]; do sleep 0.01; done; printf 'x ' >&2; "
                             "while [ ! -e go2 ]; do sleep 0.01; done; printf '\\251 '");
  auto entry = fx.registry->find(info.id);
  // The ring counts raw bytes, so a size of 1 proves that the lone first byte was read, although
  // no event shows it. The next step waits for 3 in the same way, after "x " has arrived.
  ASSERT_TRUE(eventually([&] { return entry->output_bytes().size() == 1; }));
  std::ofstream(go / "go1") << "";
  ASSERT_TRUE(eventually([&] { return entry->output_bytes().size() == 3; }));
  std::ofstream(go / "go2") << "";
  const auto got = collect(events, [](const std::vector<Event>& e) {
    return !e.empty() && e.back().type == Event::Type::changed;
  });
  std::vector<std::string> outputs;
  for (const auto& e : got) {
    if (e.type == Event::Type::output) outputs.push_back(e.data);
  }
  // Two events for three reads: the first byte alone is held back and comes out with its other
  // half.
  EXPECT_EQ(outputs, (std::vector<std::string>{"x ", "\xc3\xa9 "}));
}

// A key cut across two reads is still replaced whole, in the live events and
// in the view of the output alike; the ring keeps the bytes as they came.
TEST(ProcessRegistry, PrintedKeysReachTheEventsAndTheViewScrubbed) {
  const std::string held = "pr0c-held";  // 9 bytes, held by the program
  qiv::hold_secret(held);
  // 32 characters: "sk-", "proj-" and 24 times P. The first 12, "sk-proj-PPPP", end the first read
  // and the other 20 begin the second, so neither read holds the whole key.
  const std::string shaped = std::string("sk-") + "proj-" + std::string(24, 'P');
  const std::string first = "held " + held + " shaped " + shaped.substr(0, 12);
  Fixture fx;
  auto events = fx.registry->subscribe();
  const auto info = fx.start("printf '" + first + "'; while [ ! -e go ]; do sleep 0.01; done; printf '" +
                             shaped.substr(12) + " done\\n'");
  auto entry = fx.registry->find(info.id);
  // The second part is released only when every byte of the first has been read; otherwise both
  // could arrive in one read and the cut would not be tested.
  ASSERT_TRUE(eventually([&] { return entry->output_bytes().size() == first.size(); }));
  std::ofstream(fx.project.path() / "go") << "";
  const auto got = collect(events, [](const std::vector<Event>& e) {
    return !e.empty() && e.back().type == Event::Type::changed;
  });
  std::string shown;
  for (const auto& e : got) {
    if (e.type == Event::Type::output) shown += e.data;
  }
  const std::string scrubbed = "held [redacted] shaped [redacted] done\n";
  EXPECT_EQ(shown, scrubbed);
  EXPECT_EQ(fx.registry->output_of(info.id, fx.project.path()), scrubbed);
  // "[redacted] done" and its line feed are exactly 16 characters, so the limit is applied to the
  // scrubbed text. Cutting first would keep the last 10 letters of the key, with nothing before
  // them to tell that they belong to one.
  EXPECT_EQ(fx.registry->output_tail(info.id, 16), "[redacted] done\n") << "a tail cut inside the key gives none of it";
  EXPECT_EQ(entry->output_bytes(), "held " + held + " shaped " + shaped + " done\n");
}

// A key written into a command line is shown and kept scrubbed, in the
// answer, the list, the events and running.json alike, while the shell runs
// the line as it was written and a second start still finds it running.
TEST(ProcessRegistry, AKeyInACommandLineIsShownAndKeptScrubbed) {
  const std::string key = std::string("sk-") + "proj-" + std::string(24, 'Q');
  const std::string command = "printf '%s\\n' " + key + " > seen; exec sleep 600";
  const std::string shown = "printf '%s\\n' [redacted] > seen; exec sleep 600";
  Fixture fx;
  auto events = fx.registry->subscribe();
  const auto info = fx.start(command);
  EXPECT_EQ(info.command, shown);
  EXPECT_EQ(fx.registry->list().front().command, shown);
  EXPECT_EQ(print_json(info_json(info)).find(key), std::string::npos);
  const auto got = collect(events, [](const std::vector<Event>& e) { return !e.empty(); });
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().process.command, shown);
  const auto running = qiv::testing::read_file(fx.store.path() / "processes" / "running.json");
  EXPECT_EQ(running.find(key), std::string::npos) << running;
  EXPECT_NE(running.find("[redacted]"), std::string::npos) << running;
  const auto seen = fx.project.path() / "seen";
  // The file shows what the shell really received. Its content is part of the wait because the
  // redirection creates the file empty before printf writes to it.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(seen) && qiv::testing::read_file(seen) == key + "\n"; }));
  // The duplicate is found by the line as it was written. The scrubbed text would not do, as two
  // commands that differ only in their key look the same there.
  const auto again = fx.registry->start(fx.project.path(), "", command, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->found);
  EXPECT_EQ(again->info.id, info.id);
  EXPECT_EQ(again->info.command, shown);
}

// The ring keeps the last bytes wherever they fall: a key whose start fell
// off shows none of its rest, in the view or the tail, since both begin at
// the first line the ring holds whole.
TEST(ProcessRegistry, AKeyWhoseStartLeftTheRingShowsNoneOfItsRest) {
  const std::string key = std::string("sk-") + "proj-" + std::string(40, 'R');
  const std::size_t dropped = 6;  // the ring begins inside the key
  // Sized so that the output is 6 bytes longer than the ring. The key has 48 characters and its
  // line feed makes 49; 262,144 + 6 - 49 = 262,101 bytes of filler, which is 2,621 lines of 100
  // and a single "f". What falls off is "sk-pro".
  const std::size_t fill = kOutputRingBytes + dropped - (key.size() + 1);
  std::string filler;
  for (std::size_t i = 0; i < fill / 100; ++i) filler += std::string(99, 'f') + "\n";
  filler += std::string(fill % 100, 'f');
  Fixture fx;
  const auto info = fx.start("/usr/bin/python3 -c \"import sys; sys.stdout.write('sk-' + 'proj-' + 'R' * 40 + '\\n' + "
                             "('f' * 99 + '\\n') * " + std::to_string(fill / 100) + " + 'f' * " +
                             std::to_string(fill % 100) + ")\"");
  ASSERT_TRUE(eventually([&] { return fx.ended(info.id); }));
  auto entry = fx.registry->find(info.id);
  ASSERT_EQ(entry->output_bytes().size(), kOutputRingBytes);
  // Makes sure the case is the intended one: the raw ring does begin with the last 42 characters
  // of the key and its line feed. The view must then start behind that line feed and equal the
  // filler.
  EXPECT_EQ(entry->output_bytes().substr(0, key.size() - dropped + 1), key.substr(dropped) + "\n");
  // Compared whole, shown by their starts.
  const auto view = fx.registry->output_of(info.id, fx.project.path()).value_or("");
  EXPECT_TRUE(view == filler) << view.substr(0, 120);
  const auto tail = fx.registry->output_tail(info.id, kOutputRingBytes).value_or("");
  EXPECT_TRUE(tail == filler) << tail.substr(0, 120);
}

TEST(ProcessRegistry, ListsLiveFirstNewestFirst) {
  Fixture fx;
  Listener served(false);
  const auto p1 = fx.start("sleep 600");
  const auto p2 = fx.start("sh -c true");
  ASSERT_TRUE(eventually([&] { return fx.ended(p2.id); }));
  // The test's own listener holds this port, so the probe gets its answer although the command
  // only sleeps. That gives the list a ready process beside a running one, and both count as live.
  const auto p3 = fx.start("sleep 601", served.port());
  ASSERT_TRUE(eventually([&] { return fx.state_of(p3.id) == State::ready; }));
  std::vector<std::string> ids;
  for (const auto& i : fx.registry->list()) ids.push_back(i.id);
  // By age alone p2 would stand between the others; having ended, it goes last.
  EXPECT_EQ(ids, (std::vector<std::string>{p3.id, p1.id, p2.id}));
  ids.clear();
  // The same folder in another spelling has to find the same processes.
  for (const auto& i : fx.registry->list_for_project(fx.project.path() / "." / "")) ids.push_back(i.id);
  EXPECT_EQ(ids.size(), 3U);
  EXPECT_TRUE(fx.registry->list_for_project(fx.store.path()).empty());
}

TEST(ProcessRegistry, EightLiveAtMostADuplicateIsAnsweredAndEightEndedAreKept) {
  Fixture fx;
  std::vector<Info> ended;
  // Nine, one more than are kept, and all of them are waited for, so the pruning at the next start
  // has exactly one to remove.
  for (int i = 0; i < 9; ++i) ended.push_back(fx.start("sh -c 'exit " + std::to_string(i) + "'"));
  for (const auto& e : ended) ASSERT_TRUE(eventually([&] { return fx.ended(e.id); }));
  std::vector<Info> live;
  for (int i = 0; i < 8; ++i) live.push_back(fx.start("sleep " + std::to_string(600 + i)));
  // The first ended one was pruned by the first of these starts.
  EXPECT_FALSE(fx.registry->find(ended.front().id));
  EXPECT_TRUE(fx.registry->find(ended[1].id));
  EXPECT_EQ(fx.registry->list().size(), 16U);

  const auto refused = fx.registry->start(fx.project.path(), "", "sleep 700", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "8 processes run already; stop one first (process.list)");
  // With eight live a new command would be refused, so this answer shows that the duplicate is
  // looked for before the limit is applied. It also shows that "./" is the project folder itself
  // and that white space around the command does not count; live[3] is "sleep 603".
  const auto again = fx.registry->start(fx.project.path(), "./", "  sleep 603 ", std::nullopt, std::nullopt, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->found);
  EXPECT_EQ(again->info.id, live[3].id);
  EXPECT_EQ(fx.registry->live_count(), 8U);
}

TEST(ProcessRegistry, FoldersAreNormalizedAndKeptInsideTheProject) {
  Fixture fx;
  // Exists so that "../other" is refused for lying outside the project and not for being missing.
  std::filesystem::create_directories(fx.project.path().parent_path() / "other");
  std::ofstream(fx.project.path() / "file.txt") << "x";
  // By its name `out` lies inside the project, but it leads to /tmp. It is refused only if the
  // folder is judged after links are resolved.
  std::filesystem::create_symlink("/tmp", fx.project.path() / "out");
  const auto a = fx.start("sleep 600", std::nullopt, std::nullopt, "./web/");
  // A leading slash is read from the project folder, not from the root of the file system, so all
  // three spellings name the same process.
  for (const char* same : {"web", "/web"}) {
    const auto b = fx.registry->start(fx.project.path(), same, "sleep 600", std::nullopt, std::nullopt, {});
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->found) << same;
    EXPECT_EQ(b->info.id, a.id);
  }
  EXPECT_EQ(a.folder, "web");
  struct Case {
    const char* folder;
    const char* text;
  };
  const Case cases[] = {
      {"../other", "`../other` is not a folder inside the project"},
      {"out", "`out` is not a folder inside the project"},
      {"file.txt", "`file.txt` is not a folder inside the project"},
      {"missing", "there is no folder `missing` in the project"},
  };
  for (const auto& c : cases) {
    const auto refused = fx.registry->start(fx.project.path(), c.folder, "true", std::nullopt, std::nullopt, {});
    ASSERT_FALSE(refused) << c.folder;
    EXPECT_EQ(refused.error().text(), c.text);
  }
  const auto gone = fx.registry->start(fx.project.path() / "nowhere", "", "true", std::nullopt, std::nullopt, {});
  ASSERT_FALSE(gone);
  // Only the beginning is compared, because the rest is the reason why the folder could not be
  // resolved.
  EXPECT_TRUE(gone.error().text().starts_with("the project folder: ")) << gone.error().text();
  EXPECT_EQ(fx.registry->start(fx.project.path(), "", "  ", std::nullopt, std::nullopt, {}).error().text(),
            "`command` is the command line to run");
}

TEST(ProcessRegistry, AMissingProgramNamesItsInstallAndTheLastFailure) {
  RegistryOptions options;
  // The program looked for and the need have different names here, so the messages below show
  // which is used where: the program in what is missing, the need in the call to make.
  options.catalogue = InstallCatalogue({{"qivtool", "QIV Tool", "test", {"qiv-missing-tool"}, {}}});
  Fixture fx(std::move(options));
  auto missing = [&](const std::string& command) {
    auto r = fx.registry->start(fx.project.path(), "", command, std::nullopt, std::nullopt, {});
    return r ? std::string("started") : r.error().text();
  };
  EXPECT_EQ(missing("qiv-unknown-tool --x"),
            "`qiv-unknown-tool` is not installed on this computer, and QIV does not know how to install it. Tell the "
            "person what is missing.");
  EXPECT_EQ(missing("qiv-missing-tool"),
            "`qiv-missing-tool` is not installed on this computer. Call acquire_capability with need \"qivtool\": it "
            "asks the person to install it. Then start the process again.");
  // Failures are kept by need, "qivtool", and change the advice for each program that need
  // provides until they are cleared.
  fx.registry->record_install_failure("qivtool", "it ended with exit 3.");
  EXPECT_EQ(missing("qiv-missing-tool"),
            "`qiv-missing-tool` is not installed on this computer. QIV tried to install it and it failed: it ended with "
            "exit 3. Do not retry it on your own: tell the person what failed and what is missing. Call "
            "acquire_capability again only if the person says the cause is fixed.");
  fx.registry->clear_install_failure("qivtool");
  EXPECT_FALSE(fx.registry->install_failure("qivtool"));
  // Shell words and punctuation run without the check.
  EXPECT_EQ(missing("cd . && qiv-unknown-tool; true"), "started");
  EXPECT_EQ(missing("(trap 'exit 0' TERM; true)"), "started");
}

TEST(ProcessRegistry, SecretsOfTheProgramReachNoProcessAndBrowserIsNone) {
  qiv::testing::TempDir home;
  // A login bash reads this file from HOME. It sets a name that must not be passed on next to one
  // that must, so the filter has to work on the captured environment too, not just on the
  // program's own.
  home.write(".bash_profile", "export QIV_SECRETS_KEY=from-profile\nexport FROM_PROFILE=yes\n");
  const char* old_home = std::getenv("HOME");
  // Copied, because the text getenv points to may change once HOME is set again.
  const std::string kept_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("QIV_TOKEN", "program-token", 1);
  ::setenv("QIV_GOOGLE_CLIENT_SECRET", "client-secret", 1);
  // Runs once with the environment captured from a login shell and once with a capture that yields
  // nothing; neither way may let a secret through.
  for (const bool captured : {true, false}) {
    RegistryOptions options;
    options.shell = std::make_shared<ShellEnvironment>(
        "/bin/bash", captured ? EnvironmentCapture(capture_login_environment)
                              : EnvironmentCapture([](const std::filesystem::path&, std::chrono::milliseconds) {
                                  return std::optional<Environment>();  // the fallback
                                }));
    Fixture fx(std::move(options));
    const auto info = fx.start("env");
    ASSERT_TRUE(eventually([&] { return fx.ended(info.id); }));
    const auto out = fx.registry->output_of(info.id, fx.project.path()).value_or("");
    EXPECT_EQ(out.find("QIV_TOKEN"), std::string::npos) << captured;
    EXPECT_EQ(out.find("QIV_SECRETS_KEY"), std::string::npos) << captured;
    // Looks for the value and not the name, so the secret would also be noticed under another
    // variable.
    EXPECT_EQ(out.find("client-secret"), std::string::npos) << captured;
    EXPECT_NE(out.find("BROWSER=none"), std::string::npos) << captured;
    if (captured) {
      // Shows that the profile was really read; without it the missing QIV_SECRETS_KEY would prove
      // nothing.
      EXPECT_NE(out.find("FROM_PROFILE=yes"), std::string::npos);
    }
  }
  ::unsetenv("QIV_TOKEN");
  ::unsetenv("QIV_GOOGLE_CLIENT_SECRET");
  ::setenv("HOME", kept_home.c_str(), 1);
}

TEST(ProcessRegistry, StopInProjectAndStopAll) {
  Fixture fx;
  const auto a = fx.start("sleep 600");
  const auto b = fx.start("sleep 601");
  const auto c = fx.start("sh -c true");
  ASSERT_TRUE(eventually([&] { return fx.ended(c.id); }));
  EXPECT_FALSE(stop_in_project(*fx.registry, a.id, fx.store.path()));  // another project
  EXPECT_EQ(fx.state_of(a.id), State::running);
  // The parent folder is accepted because the process's project lies inside it; the store folder
  // above was not.
  EXPECT_EQ(stop_in_project(*fx.registry, a.id, fx.project.path().parent_path())->state, State::stopped);
  stop_all(*fx.registry);
  EXPECT_EQ(fx.state_of(b.id), State::stopped);
  // Stopping all leaves a process that had already ended as it was, so its exit is not rewritten
  // as a stop.
  EXPECT_EQ(fx.state_of(c.id), State::exited);
}

// The address is looked for in the newest output, whichever reads brought
// its pieces: "http" cut between two reads, or whole in one read and the
// rest of the address in a later one.
TEST(ProcessRegistry, AnAddressWrittenInPiecesIsFound) {
  // Each row cuts the address at another place: inside "http" after one, two and three letters,
  // before the port, and right after "http". A search confined to the newest read would miss all
  // of them.
  const struct {
    const char* first;
    const char* rest;
    const char* url;
  } cases[] = {
      {"h", "ttp://127.0.0.1:4100/", "http://localhost:4100/"},
      {"ht", "tp://127.0.0.1:4101/", "http://localhost:4101/"},
      {"htt", "p://127.0.0.1:4102/", "http://localhost:4102/"},
      {"http://127.0.0.1:", "4103/", "http://localhost:4103/"},
      {"listening on http", "://127.0.0.1:4104/", "http://localhost:4104/"},
  };
  Fixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The pause of 0.3 s separates the two reads. Nothing listens on these ports, so the url has
    // to come from the text alone, and the last sleep keeps the process live meanwhile.
    const auto info = fx.start(std::string("printf '") + c.first + "'; sleep 0.3; printf '" + c.rest + "\\n'; sleep 60");
    ASSERT_TRUE(eventually([&] { return fx.registry->info(info.id)->url.has_value(); }));
    EXPECT_EQ(fx.registry->info(info.id)->url, c.url);
    (void)fx.registry->stop(info.id);
  }
}

TEST(ProcessRegistry, PortsOfAProjectAreItsLiveAddressesInOrderOnce) {
  Fixture fx;
  std::vector<std::string> ids;
  for (const char* port : {"5173", "3000", "5173"}) {
    ids.push_back(fx.start(std::string("echo http://127.0.0.1:") + port + "/; sleep 60" + port).id);
  }
  // This one prints an address as well but ends at once, so 4000 must be missing from the ports of
  // the project.
  const auto ended = fx.start("echo http://localhost:4000/");
  for (const auto& id : ids) ASSERT_TRUE(eventually([&] { return fx.registry->info(id)->url.has_value(); }));
  ASSERT_TRUE(eventually([&] { return fx.ended(ended.id); }));
  // In ascending order, though 5173 was started first, and with 5173 given once.
  EXPECT_EQ(fx.registry->ports_of_project(fx.project.path()), (std::vector<std::uint16_t>{3000, 5173}));
  EXPECT_TRUE(fx.registry->ports_of_project(fx.store.path()).empty());
  EXPECT_EQ(fx.registry->info(ids[0])->url, "http://localhost:5173/");
}

TEST(ProcessRegistry, InfoAndEventJson) {
  // Without a url the key is left out, not written as null; the second half of the test turns this
  // round, with a url and no code.
  Info info{"p3", "npm run dev", "/w", "web", State::exited, std::nullopt, 1, 42, "2026-01-02T03:04:05Z"};
  EXPECT_EQ(print_json(info_json(info)),
            R"({"id":"p3","command":"npm run dev","project":"/w","folder":"web","state":"exited","code":1,"pid":42,"started":"2026-01-02T03:04:05Z"})");
  info.state = State::ready;
  info.code.reset();
  info.url = "http://localhost:1/";
  EXPECT_EQ(print_json(event_json(Event{Event::Type::changed, info, {}, {}, "http://localhost:1/x"})),
            R"({"type":"changed","process":{"id":"p3","command":"npm run dev","project":"/w","folder":"web","state":"ready","url":"http://localhost:1/","pid":42,"started":"2026-01-02T03:04:05Z"},"open":"http://localhost:1/x"})");
  // An output event carries just the id and the text: the default process in this Event must not
  // appear in the JSON.
  EXPECT_EQ(print_json(event_json(Event{Event::Type::output, {}, "p1", "hi", std::nullopt})),
            R"({"type":"output","id":"p1","data":"hi"})");
}

}  // namespace
}  // namespace qiv::proc

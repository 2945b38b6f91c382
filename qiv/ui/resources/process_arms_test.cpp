/*
 * Runs the process operations and the event watcher against a real host and real shell commands.
 * The fixture makes one process registry, which a test may replace before opening the host, and
 * wires it into the services, the host's stop and the watcher. Tests then start processes in the
 * registry directly and look at them through the page's operations, the event hub or the project's
 * Terminal. Because processes run on their own time, results are polled for with `eventually`
 * instead of being read once.
 */
#include "qiv/ui/resources/process_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/proc/proc_test_support.hpp"
#include "qiv/testing/heap_peak.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using proc::testing::eventually;

class ProcessArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    testing::ResourceFixture::SetUp();
    // The project's folder: processes started here are the project's own, and those started
    // elsewhere are not.
    std::filesystem::create_directories(dir.path() / "notes");
    registry = proc::ProcessRegistry::open({.folder = dir.path() / "processes", .shell = proc::testing::own_shell()});
  }
  void TearDown() override {
    // Ends what a test left running, such as a `sleep 600`, before the base fixture is torn down.
    if (registry) proc::stop_all(*registry);
    testing::ResourceFixture::TearDown();
  }

  void open_with_processes() {
    HostOptions o;
    o.engine = chat_engine();
    // The page's methods, for the project's Terminal.
    o.dispatcher = method_dispatcher();
    // Everything below takes the registry as it is at this moment, so a test that wants another
    // one must set it before this call.
    auto services = std::make_shared<ResourceServices>();
    services->processes = registry;
    o.resources = services;
    // Lets stopping the host stop its processes too; the last test depends on it.
    o.work_stop.stop_processes = [r = registry] { proc::stop_all(*r); };
    // Without this hook processes would still run and be listed, but the page would get no `proc`
    // events.
    o.start_hooks.push_back([r = registry](const std::shared_ptr<Host>& h) { start_process_event_watcher(h, r); });
    auto opened = Host::open(with_host_defaults(std::move(o)), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }

  // Starts a command past the page's operations, so a test can also make processes outside the
  // project. A failed start is recorded and gives an empty Info, since a function that returns a
  // value cannot use ASSERT.
  proc::Info start_in(const std::filesystem::path& folder, const std::string& command) {
    auto started = registry->start(folder, "", command, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started ? started->info : proc::Info{};
  }

  // Opens the project's Terminal, types `line` and Enter, and waits until
  // what the Terminal printed holds `expected`.
  void expect_terminal_prints(const std::string& line, std::string_view expected) {
    auto opened = host->call("project_terminal_open", Json{{"project", project.id}}, {}, {});
    ASSERT_TRUE(opened) << opened.error().full_text();
    // The carriage return is what the Enter key sends to a terminal.
    Json input{{"data", line + "\r"}, {"sequence", 1}};
    ASSERT_TRUE(host->call(
        "resource", Json{{"ref", (*opened)["ref"]}, {"operation", {{"kind", "terminal_write"}, {"input", input}}}}, {},
        {}));
    std::string printed;
    EXPECT_TRUE(eventually(
        [&] {
          // Rebuilt from all kept events on each try, because the expected text may be split over
          // several of them.
          printed.clear();
          for (const auto& e : host->event_hub().events_after(0).value_or(std::vector<HostEvent>{})) {
            if (e->value("kind", "") == "term" && e->contains("data")) printed += (*e)["data"].get<std::string>();
          }
          return printed.find(expected) != std::string::npos;
        },
        20s))
        << printed;
  }

  std::shared_ptr<proc::ProcessRegistry> registry;
};

TEST_F(ProcessArmsTest, AHostWithoutProcessesRefusesThem) {
  open_host(false);
  EXPECT_EQ(outcome(run(ref(ResourceKind::process), ResourceOperationKind::processes)),
            "this app does not start processes");
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, "p1"), ResourceOperationKind::process_stop)),
            "this app does not start processes");
  // Reading output has no refusal of its own for a missing registry: it answers as for an unknown
  // process.
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, "p1"), ResourceOperationKind::process_output)),
            "there is no process `p1` in this project");
}

TEST_F(ProcessArmsTest, OnlyTheProjectsOwnProcessesAreListedReadAndStopped) {
  open_with_processes();
  EXPECT_EQ(outcome(run(ref(ResourceKind::process), ResourceOperationKind::processes)), "ok []");
  qiv::testing::TempDir elsewhere;
  // Prints and then stays alive, so the same process can be both read and stopped.
  const auto own = start_in(dir.path() / "notes", "echo hello; sleep 600");
  const auto other = start_in(elsewhere.path(), "sleep 600");
  const auto listed = run(ref(ResourceKind::process), ResourceOperationKind::processes);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0]["id"], own.id);
  for (auto op : {ResourceOperationKind::process_output, ResourceOperationKind::process_stop}) {
    EXPECT_EQ(outcome(run(ref(ResourceKind::process, other.id), op)),
              "there is no process `" + other.id + "` in this project");
  }
  // The refused stop must not have reached the other project's process.
  EXPECT_EQ(registry->info(other.id)->state, proc::State::running);
  // The shell writes in its own time, so the test waits until the output is there before asking
  // for it through the page.
  ASSERT_TRUE(eventually([&] { return registry->output_of(own.id, dir.path() / "notes") == "hello\n"; }));
  EXPECT_EQ(outcome(run(ref(ResourceKind::process, own.id), ResourceOperationKind::process_output)),
            R"(ok {"data":"hello\n"})");
  const auto stopped = run(ref(ResourceKind::process, own.id), ResourceOperationKind::process_stop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["state"], "stopped");
}

TEST_F(ProcessArmsTest, ASubscribedChatGetsTheProjectsProcessEvents) {
  open_with_processes();
  // Subscribed before the process starts, so its first event is not missed.
  auto events = host->event_hub().subscribe();
  // Run for its side effect: listing registers this chat for the project's processes, and without
  // it nothing would be published.
  ASSERT_TRUE(run(ref(ResourceKind::process), ResourceOperationKind::processes));
  const auto info = start_in(dir.path() / "notes", "echo out");
  std::vector<Json> proc_events;
  // Takes at most one event on each try, keeps the `proc` ones and stops once the latest is
  // `changed`, which here reports the exit.
  ASSERT_TRUE(eventually([&] {
    auto r = events.try_recv();
    if (auto* e = std::get_if<HostEvent>(&r)) {
      if ((**e)["kind"] == "proc") proc_events.push_back(**e);
    }
    return !proc_events.empty() && proc_events.back()["event"]["type"] == "changed";
  }));
  // At least `started` and `changed`; the output event may come between them.
  ASSERT_GE(proc_events.size(), 2U);
  const auto& first = proc_events.front();
  EXPECT_EQ(first["event"]["type"], "started");
  // The chat asked about the whole project, yet the reference in the event names this one process.
  EXPECT_EQ(first["ref"]["id"], info.id);
  EXPECT_EQ(first["ref"]["kind"], "process");
  EXPECT_EQ(first["session"], session.id);
  EXPECT_EQ(first["here"], true);
  EXPECT_EQ(proc_events.back()["event"]["process"]["state"], "exited");
}

// 48 MB of output from a process whose project a chat with a running turn
// watches: the process keeps exactly its last 262,144 bytes, and the host
// holds no more than the page events' byte bounds and the process events'
// channel (1,024 reads) while the output arrives.
TEST_F(ProcessArmsTest, AFloodOfOutputKeepsItsWindowAndTheHostsMemoryBounded) {
  open_with_processes();
  ASSERT_TRUE(run(ref(ResourceKind::process), ResourceOperationKind::processes));
  // Marks a turn as running in this chat, so that the hub's bound for a turn's events counts as
  // well as the one for kept events.
  host->event_hub().publish(Json{{"kind", "turn_started"}, {"session", session.id}});
  qiv::testing::HeapPeak heap;
  // Turns 48,000,000 zero bytes into the letter x, about 183 times the 262,144 bytes that are
  // kept.
  const auto info = start_in(dir.path() / "notes", "head -c 48000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(eventually([&] { return registry->info(info.id)->state == proc::State::exited; }, 300s));
  // Read before the output is fetched below, so the copies made for the comparison do not count.
  const std::size_t peak = heap.bytes();
  const auto kept = registry->output_of(info.id, dir.path() / "notes");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::string(proc::kOutputRingBytes, 'x'));
  if (qiv::testing::HeapPeak::available()) {
    // The most the process channel can hold: 1,024 events of one full read each. The bound below
    // adds 4 MiB (4 << 20 bytes) for everything else.
    const std::size_t channel = 1'024 * proc::kReadBytes;
    EXPECT_LE(peak, HostEventHub::kKeptBytes + HostEventHub::kTurnBytes + channel + (4u << 20)) << peak;
  }
}

// The project's Terminal is a shell the person runs in the project: it gets
// the environment the project's processes get (the login shell's, with
// BROWSER=none), not the program's own, and its own terminal type.
TEST_F(ProcessArmsTest, TheProjectsTerminalHasTheEnvironmentOfItsProcesses) {
  // Replaces the registry from SetUp, and has to come before open_with_processes, which hands the
  // current one to the host.
  registry = proc::ProcessRegistry::open(
      {.folder = dir.path() / "login-processes",
       .shell = std::make_shared<proc::ShellEnvironment>(
           "/bin/sh", [](const std::filesystem::path&, std::chrono::milliseconds) {
             // Stands in for asking a login shell: the test's own environment plus two entries.
             // FROM_LOGIN shows that this environment was used, and TERM is there to be overridden
             // by the Terminal.
             proc::Environment login = proc::own_environment();
             login.emplace_back("FROM_LOGIN", "yes");
             login.emplace_back("TERM", "dumb");
             return std::optional<proc::Environment>(std::move(login));
           })});
  const char* shell = std::getenv("SHELL");
  // Copied, because the pointer from getenv may no longer be valid once SHELL is set.
  const std::optional<std::string> kept_shell = shell ? std::optional<std::string>(shell) : std::nullopt;
  ::setenv("SHELL", "/bin/sh", 1);
  ::unsetenv("BROWSER");
  open_with_processes();
  // The brackets make an unset variable visible as `[]`.
  const std::string echo = "echo \"[$BROWSER][$FROM_LOGIN][$TERM]\"";
  const auto process = start_in(dir.path() / "notes", echo);
  ASSERT_TRUE(eventually([&] { return registry->info(process.id)->state == proc::State::exited; }));
  // BROWSER was unset above, so `none` can only come from the registry. TERM stays `dumb` for a
  // plain process.
  EXPECT_EQ(registry->output_of(process.id, dir.path() / "notes"), "[none][yes][dumb]\n");

  // The same line typed in the Terminal differs only in TERM, which the Terminal sets for itself.
  ASSERT_NO_FATAL_FAILURE(expect_terminal_prints(echo, "[none][yes][xterm-256color]"));
  if (kept_shell) {
    ::setenv("SHELL", kept_shell->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

// The project's Terminal runs in the login shell's environment less every
// variable that holds a secret, whatever its name says beyond a key or a
// token, and one whose value is an address with a password in it.
TEST_F(ProcessArmsTest, TheProjectsTerminalSeesNoVariableThatHoldsASecret) {
  const proc::testing::SecretLookingVariables variables;
  // No reader is passed this time, so the environment comes through ShellEnvironment's own way of
  // asking /bin/sh.
  registry = proc::ProcessRegistry::open(
      {.folder = dir.path() / "login-processes", .shell = std::make_shared<proc::ShellEnvironment>("/bin/sh")});
  open_with_processes();
  // The same typed line prints every variable in question, and one expected text covers both those
  // kept and those left out.
  ASSERT_NO_FATAL_FAILURE(expect_terminal_prints(proc::testing::SecretLookingVariables::kEcho,
                                                 proc::testing::SecretLookingVariables::kSeen));
}

TEST_F(ProcessArmsTest, StoppingTheHostStopsLiveProcessesAfterTheGrace) {
  open_with_processes();
  // Would run for ten minutes by itself, so only the host's stop can end it within the test.
  const auto info = start_in(dir.path() / "notes", "sleep 600");
  EXPECT_EQ(host->stop(std::chrono::seconds(1), {}), StopOutcome::in_time);
  // `stopped`, not `exited`: the registry records that the process was ended from outside.
  EXPECT_EQ(registry->info(info.id)->state, proc::State::stopped);
}

}  // namespace
}  // namespace qiv::ui

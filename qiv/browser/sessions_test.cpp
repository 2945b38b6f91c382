/*
 * Runs BrowserSessions against a scripted DevTools program and checks the commands it receives,
 * the arguments it was started with and the pages handed back. FakeSessions ties a temporary
 * folder, a virtual clock and the sessions together; the tests take a mark of the command log,
 * act, and compare what was added. The lease tests run minutes of waiting on virtual time, and one
 * uses the machine's clock to show that a stop cuts a real sleep short. Others kill the browser
 * process and wait until its pipe reports the end before going on.
 */
#include "qiv/browser/sessions.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "qiv/core/wait.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::browser {
namespace {

using namespace std::chrono_literals;

// Virtual time whose every sleep is also a moment in which `during_sleep`
// runs: another owner keeps using the signed-in browser meanwhile.
class BusyClock final : public Clock {
 public:
  Instant now() const override { return inner_.now(); }
  std::uint64_t unix_ms() const override { return inner_.unix_ms(); }
  bool sleep_until(Instant deadline, std::stop_token stop) const override {
    const bool slept = inner_.sleep_until(deadline, stop);
    // Runs after the virtual time has moved and before the sleeper looks again, so a renewal made
    // here carries the new time and is seen by the next lease check.
    if (during_sleep) during_sleep();
    return slept;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const { return inner_.sleeps(); }

  std::function<void()> during_sleep;

 private:
  ManualClock inner_;
};

// The machine's time, telling when a sleep has begun.
class WatchedClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_ms() const override { return 0; }
  bool sleep_until(Instant deadline, std::stop_token stop) const override {
    // Set before the real sleep begins and not cleared again. It is atomic because the test thread
    // reads it while the waiting thread sleeps.
    sleeping = true;
    return ::qiv::sleep_until(deadline, std::move(stop));
  }
  mutable std::atomic<bool> sleeping{false};
};

// Sessions over the DevTools fake, which writes every command it is sent
// into "commands.log" of the browser folder.
struct FakeSessions {
  // Declared first so that it is destroyed last: the sessions go before the folder their browsers
  // use.
  testing::TempDir dir;
  std::shared_ptr<BusyClock> clock = std::make_shared<BusyClock>();
  std::shared_ptr<BrowserSessions> sessions;

  explicit FakeSessions(bool with_program = true) {
    auto browsers = std::make_shared<runtime::AgentBrowsers>();
    browsers->profile = folder();
    // Without a program, open_page ends with the error that no browser was found, and no process
    // is started.
    if (with_program) browsers->program = std::filesystem::path(QIV_BROWSER_TESTDATA) / "fake-devtools.py";
    sessions = BrowserSessions::create(browsers, clock);
  }
  std::filesystem::path folder() const { return dir.path() / "browser"; }
  void options(std::string_view json) {
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / "fake.json") << json;
  }
  // The commands sent, as "method params", in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    std::ifstream in(folder() / "commands.log");
    for (std::string line; std::getline(in, line);) {
      auto command = parse_json(line);
      // A line that does not parse as JSON is left out rather than failing the test.
      if (!command) continue;
      out.push_back((*command)["method"].get<std::string>() + " " + print_json((*command)["params"]));
    }
    return out;
  }
  std::vector<std::string> sent_since(std::size_t from) const {
    auto all = sent();
    // The bound keeps the range valid when the log holds fewer commands than `from`; the result is
    // then empty.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

// The system separates a process's arguments with zero bytes. As spaces they can be searched as
// one text, and an argument followed by a space is known to end there.
std::string command_line(pid_t pid) {
  std::string line = qiv::testing::process_command_line(static_cast<std::uint32_t>(pid));
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

TEST(SignedInBrowser, KeepsItsProfileSharesTheDefaultContextAndKeepsSecretsInTheKeyring) {
  FakeSessions fake;
  std::filesystem::create_directories(fake.folder() / "fresh-1-2");
  auto page = fake.sessions->owner_context_open("a", true, {});
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->browser_context_id.has_value());
  // No Target.createBrowserContext appears and createTarget names no context, which is how the
  // page lands in the default one. Browser.getVersion comes from the launch, since
  // usable_browser's own first command is setDiscoverTargets.
  EXPECT_EQ(fake.sent(), (std::vector<std::string>{
                             R"(Browser.getVersion {})",
                             R"(Target.setDiscoverTargets {"discover":true})",
                             R"(Target.createTarget {"url":"about:blank"})",
                             R"(Target.attachToTarget {"targetId":"T1","flatten":true})",
                             R"(Page.enable {})",
                         }));
  // The signed-in profile is neither fresh nor cleaned: an old fresh folder stays.
  EXPECT_TRUE(std::filesystem::is_directory(fake.folder() / "signed-in"));
  EXPECT_TRUE(std::filesystem::is_directory(fake.folder() / "fresh-1-2"));
  const std::string args = command_line(fake.sessions->signed_in_browser()->pid());
  // The space at the end makes sure that the profile path stops at "signed-in" and is not just the
  // beginning of a longer one.
  EXPECT_NE(args.find("--user-data-dir=" + (fake.folder() / "signed-in").string() + " "), std::string::npos) << args;
  EXPECT_NE(args.find("--password-store=gnome-libsecret"), std::string::npos) << args;
  EXPECT_EQ(args.find("--headless"), std::string::npos) << args;  // QIV_BROWSER_HEADLESS is not set
  EXPECT_EQ(fake.sessions->fresh_browser(), nullptr);

  // The holder asking again gets through the lease at the first look, hence no sleeps, and finds
  // its page kept because the browser is still the same.
  auto again = fake.sessions->owner_context_open("a", true, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, page->session_id);
  EXPECT_TRUE(fake.clock->sleeps().empty());
}

TEST(SignedInBrowser, OneOwnerAtATimeWaitsForTheLeaseOrGivesUpAfterTenMinutes) {
  FakeSessions fake;
  const auto start = fake.clock->now();
  ASSERT_TRUE(fake.sessions->owner_context_open("a", true, {}));
  EXPECT_EQ(fake.sessions->signed_in_holder(), "a");

  // "a" uses it no more: "b" gets it a minute after a's last use, polling.
  auto b = fake.sessions->owner_context_open("b", true, {});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(fake.clock->now() - start, 60s);
  const auto polls = fake.clock->sleeps();
  // 60 s of lease in steps of 250 ms make 240 sleeps; the look after the last one finds the lease
  // exactly 60 s old, which is enough.
  EXPECT_EQ(polls.size(), 240u);
  EXPECT_TRUE(std::ranges::all_of(polls, [](auto d) { return d == 250ms; }));
  EXPECT_EQ(fake.sessions->signed_in_holder(), "b");

  // "b" keeps using it (its snapshots renew the lease): "c" gives up.
  fake.clock->during_sleep = [&] { fake.sessions->renew_signed_in("b"); };
  const auto asked = fake.clock->now();
  auto c = fake.sessions->owner_context_open("c", true, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "the signed-in browser stayed in use by b; try again later or use a fresh browser");
  EXPECT_EQ(fake.clock->now() - asked, 600s);
  EXPECT_EQ(fake.sessions->signed_in_holder(), "b");

  // A renewal by an owner that does not hold it changes nothing; the
  // holder's release frees it at once.
  fake.clock->during_sleep = nullptr;
  // c's renewal is ignored because b is the holder. After b's release c takes the lease at its
  // first look, so the number of sleeps stays the same.
  fake.sessions->renew_signed_in("c");
  const auto sleeps_before = fake.clock->sleeps().size();
  fake.sessions->release_owner("b", {});
  EXPECT_EQ(fake.sessions->signed_in_holder(), std::nullopt);
  ASSERT_TRUE(fake.sessions->owner_context_open("c", true, {}));
  EXPECT_EQ(fake.clock->sleeps().size(), sleeps_before);
}

TEST(SignedInBrowser, TheLeaseIsTakenBeforeTheProgramIsLookedForAndAStopEndsItsWait) {
  FakeSessions none(false);
  auto refused = none.sessions->owner_context_open("a", true, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no Chrome, Edge or Brave found on this computer (set QIV_BROWSER_BIN to one)");
  // The refused owner still holds the lease, since open_page takes it before looking for the
  // program.
  EXPECT_EQ(none.sessions->signed_in_holder(), "a");

  // On the machine's own clock, a waiting owner ends at its stop.
  auto browsers = std::make_shared<runtime::AgentBrowsers>();
  browsers->profile = none.folder();
  auto clock = std::make_shared<WatchedClock>();
  auto sessions = BrowserSessions::create(browsers, clock);
  // Fails for want of a program but leaves "a" holding the lease, which is what makes "b" wait
  // below.
  ASSERT_FALSE(sessions->owner_context_open("a", true, {}));
  std::stop_source stop;
  std::optional<std::string> outcome;
  std::jthread waiter([&] {
    auto waited = sessions->owner_context_open("b", true, stop.get_token());
    outcome = waited ? "page" : waited.error();
  });
  // Stopping before the sleep has begun would not show that a sleep in progress is cut short.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping.load(); }));
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  // The join also makes `outcome` safe to read here, as the waiting thread writes it.
  waiter.join();
  // The limit is below the 250 ms poll, so a waiter that slept through a whole interval after the
  // stop would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 200ms);
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_EQ(sessions->signed_in_holder(), "a");
}

TEST(BrowserSessionsKinds, AnOwnerHoldsBothKindsAndClosingOrReleasingSaysWhichGo) {
  FakeSessions fake;
  ASSERT_TRUE(fake.sessions->owner_context_open("a", true, {}));
  auto fresh = fake.sessions->owner_context_open("a", false, {});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->browser_context_id, "C1");
  EXPECT_NE(fake.sessions->fresh_browser(), fake.sessions->signed_in_browser());

  // close_owner: the fresh page only; the signed-in one is dropped unsent.
  auto mark = fake.sent().size();
  // The command log gets the context's disposal alone: close_owner erases the entry with the
  // signed-in page in it but sends nothing for that page. The lease is not touched either, so "a"
  // is still the holder.
  ASSERT_TRUE(fake.sessions->close_owner("a", {}));
  EXPECT_EQ(fake.sent_since(mark), (std::vector<std::string>{R"(Target.disposeBrowserContext {"browserContextId":"C1"})"}));
  EXPECT_EQ(fake.sessions->signed_in_holder(), "a");
  mark = fake.sent().size();
  ASSERT_TRUE(fake.sessions->close_owner("a", {}));  // an owner without pages sends nothing
  EXPECT_EQ(fake.sent().size(), mark);

  // release_owner: both, the fresh one first, and the hold on the signed-in browser.
  ASSERT_TRUE(fake.sessions->owner_context_open("a", true, {}));
  ASSERT_TRUE(fake.sessions->owner_context_open("a", false, {}));
  mark = fake.sent().size();
  fake.sessions->release_owner("a", {});
  // T2 rather than T1, because close_owner forgot the first signed-in page and the next request
  // had to make another target.
  EXPECT_EQ(fake.sent_since(mark), (std::vector<std::string>{
                                       R"(Target.disposeBrowserContext {"browserContextId":"C1"})",
                                       R"(Target.closeTarget {"targetId":"T2"})",
                                   }));
  EXPECT_EQ(fake.sessions->signed_in_holder(), std::nullopt);
}

// The fresh page is closed first and its browser is dead, so that close fails and release_owner
// returns before it reaches the signed-in page, whose browser is still running.
TEST(BrowserSessionsKinds, AReleaseThatCannotCloseIsLoggedAndDropsTheRest) {
  testing::LogCapture log("warn");
  FakeSessions fake;
  ASSERT_TRUE(fake.sessions->owner_context_open("a", false, {}));
  ASSERT_TRUE(fake.sessions->owner_context_open("a", true, {}));
  const auto fresh_pid = fake.sessions->fresh_browser()->pid();
  ::kill(fresh_pid, SIGKILL);
  // The pipe notices the end of the process with some delay. The dead browser stays in its slot
  // meanwhile, since just usable_browser replaces it, so fresh_browser() is not null here.
  ASSERT_TRUE(testing::eventually([&] { return !fake.sessions->fresh_browser()->is_alive(); }));
  const auto mark = fake.sent().size();
  fake.sessions->release_owner("a", {});
  EXPECT_EQ(fake.sent().size(), mark);  // the signed-in page went without a command
  EXPECT_NE(log.text().find("an owner's browser pages did not close"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("the browser closed"), std::string::npos) << log.text();
}

TEST(BrowserSessionsKinds, AReplacedBrowserForgetsOnlyItsOwnKindsPagesAndMarksThePersonsViews) {
  FakeSessions fake;
  auto signed_in = fake.sessions->owner_context_open("a", true, {});
  ASSERT_TRUE(signed_in);
  ASSERT_TRUE(fake.sessions->owner_context_open("a", false, {}));
  ASSERT_TRUE(fake.sessions->view_page("person:s1", true, {}));
  ::kill(fake.sessions->fresh_browser()->pid(), SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return !fake.sessions->fresh_browser()->is_alive(); }));

  // A request by another owner is enough: usable_browser finds the dead process, clears the fresh
  // pages of the owners and marks person:s1 as ended.
  auto agent = fake.sessions->owner_context_open("b", false, {});  // starts the fresh browser anew
  ASSERT_TRUE(agent) << agent.error();
  // Not opening, so the mark left by the replacement refuses the view before any page is made for
  // it.
  auto view = fake.sessions->view_page("person:s1", false, {});
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "the browser page ended; open its address again");
  auto kept = fake.sessions->owner_context_open("a", true, {});
  ASSERT_TRUE(kept);
  // The signed-in browser was not replaced, so a's page there keeps its session.
  EXPECT_EQ(kept->session_id, signed_in->session_id);
  auto fresh = fake.sessions->owner_context_open("a", false, {});
  ASSERT_TRUE(fresh);
  // "a" lost its fresh page too but has no "person:" prefix, so it is given a new page in the new
  // browser without an error.
  EXPECT_EQ(fresh->browser, fake.sessions->fresh_browser());
}

// An agent's fresh context and the whole signed-in browser send every
// request, loopback included, through a web guard of their own; the
// person's view opens any address. A context's guard goes with its page.
TEST(BrowserSessionsKinds, AgentsPagesGoThroughTheWebGuardAndThePersonsViewDoesNot) {
  FakeSessions fake;
  auto agent = fake.sessions->owner_context_open("a", false, {});
  ASSERT_TRUE(agent) << agent.error();
  ASSERT_NE(agent->proxy, nullptr);
  auto view = fake.sessions->view_page("person:s1", true, {});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->proxy, nullptr);
  std::vector<std::string> contexts;
  for (const auto& line : fake.sent()) {
    if (line.starts_with("Target.createBrowserContext ")) contexts.push_back(line);
  }
  // The agent's context names the proxy of its own page, while the person's view asks for a
  // context with no proxy settings at all.
  EXPECT_EQ(contexts, (std::vector<std::string>{
                          R"(Target.createBrowserContext {"proxyServer":")" + agent->proxy->server() +
                              R"(","proxyBypassList":"<-loopback>"})",
                          R"(Target.createBrowserContext {})",
                      }));
  // The fresh browser's process has no proxy argument, as one there would also apply to the
  // person's view.
  EXPECT_EQ(command_line(fake.sessions->fresh_browser()->pid()).find("--proxy"), std::string::npos);

  auto signed_in = fake.sessions->owner_context_open("b", true, {});
  ASSERT_TRUE(signed_in) << signed_in.error();
  // The guard of the signed-in browser is handed to the launch, so the page carries none and the
  // process arguments name it instead.
  EXPECT_EQ(signed_in->proxy, nullptr);
  const std::string args = command_line(fake.sessions->signed_in_browser()->pid());
  EXPECT_NE(args.find("--proxy-server=http://127.0.0.1:"), std::string::npos) << args;
  EXPECT_NE(args.find("--proxy-bypass-list=<-loopback> about:blank"), std::string::npos) << args;

  const std::weak_ptr<GuardProxy> guard = agent->proxy;
  // The test's own copy has to go first. Then the owner's entry holds the last reference, and
  // releasing the owner must end the guard.
  agent->proxy.reset();
  fake.sessions->release_owner("a", {});
  EXPECT_TRUE(guard.expired());
}

TEST(BrowserSessionsKinds, APageWithoutItsTargetOrSessionIsNotKept) {
  struct Case {
    std::string_view options;
    std::string_view error;
  };
  for (const Case& c : {Case{R"({"target":"none"})", "the browser gave no target id"},
                        Case{R"({"session":"none"})", "the browser gave no page session"}}) {
    FakeSessions fake;
    fake.options(c.options);
    // Both kinds of page pass through the same checks in open_page, the fresh one after making its
    // context and the signed-in one without.
    for (const bool signed_in : {false, true}) {
      auto page = fake.sessions->owner_context_open("a", signed_in, {});
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), c.error);
    }
    fake.options("{}");
    const auto mark = fake.sent().size();
    // The fresh attempt left an entry for "a" holding its project but no page, so close_owner
    // erases that entry and returns without a command.
    ASSERT_TRUE(fake.sessions->close_owner("a", {}));  // nothing was stored for the owner
    EXPECT_EQ(fake.sent().size(), mark);
  }
}

}  // namespace
}  // namespace qiv::browser

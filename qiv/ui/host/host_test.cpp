/*
 * Opens real hosts over a temporary store and checks what an opening sets up, what a failed one
 * leaves untouched, and how a host ends. The fixture supplies the store, a project, a session and
 * an engine; a test adjusts the options, adds hooks that record what ran, and then calls
 * Host::open. Later tests use the open host for chat lookup, the list of running work and the
 * numbered approvals. Tests that keep the host to their end call close() on it, because its tasks
 * may hold it strongly.
 */
#include "qiv/ui/host/host.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "qiv/core/log.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/notify/native_push_relay.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;
using testing::HostFixture;

// Moves the path's last write time `by` into the past, so that a test need not wait for an upload
// to grow old.
void age(const fs::path& path, std::chrono::seconds by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

class HostOpenTest : public ::testing::Test, protected HostFixture {
 protected:
  fs::path root() const { return store->root(); }

  // Takes an engine from the fixture at each call, so a test that opens twice calls this twice.
  HostOptions options() {
    HostOptions o;
    o.engine = next_engine();
    o.page_config.welcome.title = "Hello";
    o.page_version_tag = "nightly-2";
    return o;
  }
};

TEST_F(HostOpenTest, AFailingEngineEndsTheOpeningWithItsErrorAndNothingElse) {
  const fs::path stale = dir.write("home/uploads/old-upload/part", "x");
  // Ages the upload's folder, not the part in it. This comes after the write, since creating a
  // file renews its folder's time.
  age(stale.parent_path(), std::chrono::hours(48));
  // The engine is now asked for a session the store does not have, which is what makes the opening
  // fail.
  rebuild_engine({}, "gone");
  int hooks = 0;
  HostOptions o = options();
  o.start_hooks.push_back([&](const std::shared_ptr<Host>&) { ++hooks; });
  // Both kinds of hook raise the same counter, so a final 0 shows that neither ran.
  o.chat_opened = [&](const std::shared_ptr<Host>&, std::weak_ptr<ChatHandle>) { ++hooks; };

  auto opened = Host::open(with_host_defaults(std::move(o)), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no session matches `gone`");
  EXPECT_FALSE(fs::exists(root() / "qiv.log"));
  // A successful opening removes an upload folder this old, so its survival shows that a failed
  // one does no clean-up.
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_EQ(hooks, 0);
}

// One damaged record among a session's turns is carried as its placeholder:
// the program still opens on that session.
TEST_F(HostOpenTest, AStoredTurnThatDoesNotReadStillOpensItsSession) {
  SessionRecord counted = session;
  // The count makes turn 0 part of the session; without it the opening would have no reason to
  // look for the damaged turn.
  counted.turn_count = 1;
  ASSERT_TRUE(store::store_session_put(*store, counted.id, project.id, counted.write_json().value()));
  ASSERT_TRUE(
      store::testing::put_turn(*store, counted.id, 0, Json{{"index", 0}, {"input", "an old question"}, {"answer", 7}}));
  auto opened = Host::open(with_host_defaults(options()), {});
  ASSERT_TRUE(opened) << opened.error();
  Host& host = *opened->host;
  ASSERT_TRUE(host.chats().current());
  // The damaged turn must not make the opening fall back to another session.
  EXPECT_EQ(host.chats().current()->session_id(), session.id);
  host.close();
}

TEST_F(HostOpenTest, OpeningPreparesTheRuntimeThenStartsEachHookOnceInOrder) {
  const fs::path stale = dir.write("home/uploads/stale/part", "x");
  age(stale.parent_path(), std::chrono::hours(48));
  // A new upload beside the 48-hour-old one shows that the clean-up goes by age and does not empty
  // the folder.
  const fs::path fresh = dir.write("home/uploads/fresh", "x");
  std::vector<std::string> started;
  HostOptions o = options();
  for (const char* name : {"pump", "watcher", "links"}) {
    // `name` is captured by value because the loop variable changes, while `started` is shared by
    // all the hooks.
    o.start_hooks.push_back([&started, name](const std::shared_ptr<Host>& host) {
      // Everything the hooks rely on is in place when the first one runs.
      EXPECT_TRUE(chat_project(*host));
      started.push_back(name);
    });
  }
  // Set after the start hooks but expected to run before them: the order comes from the opening,
  // not from the order of these assignments.
  o.chat_opened = [&](const std::shared_ptr<Host>& host, std::weak_ptr<ChatHandle> chat) {
    EXPECT_EQ(chat.lock(), host->chats().current());
    started.push_back("first chat's pump");
  };

  auto opened = Host::open(with_host_defaults(std::move(o)), {});
  ASSERT_TRUE(opened) << opened.error();
  auto& [host, page] = *opened;
  // Comparing the whole list checks the order and also that no hook ran twice.
  EXPECT_EQ(started, (std::vector<std::string>{"first chat's pump", "pump", "watcher", "links"}));

  // The hints are read from the session under the chat's lock, and the first, the last and the
  // count stand for the full list.
  const auto hints = testing::engine_key_hints(host->chats().current()->lock_session({})->session());
  ASSERT_EQ(hints.size(), 9u);
  EXPECT_EQ(hints.front(), (KeyHint{"↩", "send"}));
  EXPECT_EQ(hints.back(), (KeyHint{"Ctrl+\\", "side panel"}));

  EXPECT_FALSE(fs::exists(stale.parent_path()));
  EXPECT_TRUE(fs::exists(fresh));

  EXPECT_EQ(page->title, "QIV");
  // The page's version tag follows the program's version after a slash.
  EXPECT_EQ(page->version_label, "0.21.0/nightly-2");
  ASSERT_TRUE(chat_project(*host));
  EXPECT_EQ(chat_project(*host)->id, project.id);
  EXPECT_EQ(host->chats().current()->session_id(), session.id);
  host->close();
}

using HostOpenDeathTest = HostOpenTest;

// The log sink is installed once per process: the process's first opening
// puts it in the store root. Run in a process of its own, since an earlier
// opening in this one has installed it already.
TEST_F(HostOpenDeathTest, TheFirstOpeningOfAProcessPutsItsLogInTheStoreRoot) {
  // In this style the child process runs the test program anew instead of continuing from a fork,
  // so no log sink is inherited from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool logged = false;
        if (auto opened = Host::open(with_host_defaults(options()), {})) {
          // Looked up while the host is still open; a failed opening leaves `logged` false and the
          // child exits with 1.
          logged = fs::exists(root() / "qiv.log");
          opened->host->close();
        }
        std::error_code ignored;
        fs::remove_all(dir.path(), ignored);  // the fixture's end does not run after _Exit
        std::_Exit(logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The log sink is the process's one: an opening after it was installed
// (by the entry, in the program) neither moves it nor opens a second file.
TEST_F(HostOpenTest, AnOpeningLeavesALogAlreadyInstalledWhereItIs) {
  qiv::testing::TempDir earlier;
  // Plays the part of the program's entry, which installs the log before any host opens.
  ASSERT_TRUE(qiv::testing::redirect_log(earlier.path()));
  auto opened = Host::open(with_host_defaults(options()), {});
  ASSERT_TRUE(opened) << opened.error();
  log::warn("qiv_ui::host", "after the opening");
  // The line has to be in the file before it is read below.
  log::flush();
  EXPECT_FALSE(fs::exists(root() / "qiv.log"));
  EXPECT_NE(qiv::testing::read_file(earlier / "qiv.log").find("after the opening"), std::string::npos);
  opened->host->close();
}

TEST_F(HostOpenTest, EachOpeningReadsTheRelaySettingAndAFaultOnlyLeavesItOff) {
  // One hour ahead in whole seconds: 1'700'000'000'999 ms gives 1'700'000'000 s, plus 3600 is
  // 1'700'003'600 s, then times 10^9 for nanoseconds. The route must still be valid when the
  // opening reads it.
  const std::string until = *format_rfc3339(Timestamp::from_unix_nanos(
      static_cast<std::int64_t>(unix_now_ms() / 1000 + 3600) * 1'000'000'000));
  ::setenv("QIV_NATIVE_PUSH_RELAY_ORIGIN", "https://relay.example.com:443/", 1);
  ::setenv("QIV_NATIVE_PUSH_ROUTE_ID", "route-1", 1);
  ::setenv("QIV_NATIVE_PUSH_UNTIL", until.c_str(), 1);
  auto opened = Host::open(with_host_defaults(options()), {});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->host->native_push_relay());
  // The origin is kept in its short form: the default https port and the closing slash are gone.
  EXPECT_EQ(opened->host->native_push_relay()->origin, "https://relay.example.com");
  opened->host->close();

  // Starts before the second opening, so that the warning it causes is caught.
  qiv::testing::LogCapture log("warn");
  ::setenv("QIV_NATIVE_PUSH_ROUTE_ID", "route.1", 1);
  // Only the route id differs from the first opening, so the dot in it is what gets refused. The
  // variables are cleared before the assertions, so a failure here does not leave them to later
  // tests.
  auto refused = Host::open(with_host_defaults(options()), {});
  ::unsetenv("QIV_NATIVE_PUSH_RELAY_ORIGIN");
  ::unsetenv("QIV_NATIVE_PUSH_ROUTE_ID");
  ::unsetenv("QIV_NATIVE_PUSH_UNTIL");
  ASSERT_TRUE(refused) << refused.error();
  // The fault costs the relay alone; the opening itself succeeded.
  EXPECT_FALSE(refused->host->native_push_relay());
  log::flush();
  EXPECT_NE(log.text().find("invalid notification route"), std::string::npos) << log.text();
  refused->host->close();
}

TEST_F(HostOpenTest, CloseStopsTheTasksAndLetsTheHostGo) {
  HostOptions o = options();
  o.chat_opened = [](const std::shared_ptr<Host>& host, std::weak_ptr<ChatHandle>) {
    // A chat's task (its approval forwarder) holds the host strongly until
    // it is stopped.
    ASSERT_TRUE(host->spawn_task("qiv-pump", [host](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, so the wait ends only when a stop is requested.
      cv.wait(lock, stop, [] { return false; });
    }));
  };
  o.start_hooks.push_back([](const std::shared_ptr<Host>& host) {
    std::weak_ptr<Host> weak = host;
    // Subscribes in the hook, before the task starts, so that no event published after the opening
    // is missed.
    auto feed = host->event_hub().subscribe();
    ASSERT_TRUE(host->spawn_task("qiv-watch", [weak, feed](std::stop_token stop) mutable {
      while (true) {
        auto r = feed.recv(stop);
        // An event or a lag keeps the loop going; any other result, such as a stop, ends the task.
        if (!std::holds_alternative<HostEvent>(r) && !std::holds_alternative<recv::Lagged>(r)) return;
        // Holds the host only while publishing, so this task does not keep it alive as it waits
        // for the next event.
        if (auto host = weak.lock()) host->publish_working();
      }
    }));
  });

  const SessionRecord s2 = SessionRecord::make("s2", project.id, CarryPolicy{}, {});
  ASSERT_TRUE(store::store_session_put(*store, s2.id, project.id, s2.write_json().value()));
  // Declared outside the block, so it can be checked after the last strong reference of the test
  // is gone.
  std::weak_ptr<Host> weak;
  {
    auto opened = Host::open(with_host_defaults(std::move(o)), {});
    ASSERT_TRUE(opened) << opened.error();
    weak = opened->host;
    // A second chat with its own pump.
    auto second = opened->host->open_chat(ChatOpening{"s2", "", nullptr, std::nullopt});
    ASSERT_TRUE(second) << second.error();
    opened->host->chats().add_open(*second);
    // Gives the watcher something to react to, so that closing meets a task that has been at work.
    opened->host->publish_event(Json{{"kind", "sessions"}});
    opened->host->close();
    // Closing is final: the host object still exists here, but takes no new task.
    EXPECT_FALSE(opened->host->spawn_task("late", [](std::stop_token) {}));
  }
  // Fails if either pump still holds the host, since close() has to end both before the block
  // does.
  EXPECT_TRUE(weak.expired());
}

TEST_F(HostOpenTest, TheLastReferenceMayGoOnOneOfTheHostsOwnTasks) {
  // The slots are shared with the tasks and the hook, because these may still use them when the
  // test's own variables are gone.
  auto holding = std::make_shared<OneShot<void>>();
  auto dropped = std::make_shared<OneShot<void>>();
  auto watcher = std::make_shared<OneShot<std::thread::id>>();
  auto destroyed_on = std::make_shared<OneShot<std::thread::id>>();
  // Says the thread it goes on; the host holds it as long as its chats.
  struct Gone {
    std::shared_ptr<OneShot<std::thread::id>> on;
    ~Gone() { on->set(std::this_thread::get_id()); }
  };
  HostOptions o = options();
  // The hook does nothing; it is there so that the host's options own `gone`, whose destructor
  // then reports the thread on which the host was destroyed.
  o.chat_opened = [gone = std::make_shared<Gone>(destroyed_on)](const std::shared_ptr<Host>&,
                                                                std::weak_ptr<ChatHandle>) {};
  o.start_hooks.push_back([=](const std::shared_ptr<Host>& host) {
    std::weak_ptr<Host> weak = host;
    ASSERT_TRUE(host->spawn_task("qiv-watch", [=](std::stop_token stop) {
      watcher->set(std::this_thread::get_id());
      // Takes a strong reference before `holding` is set, so the test cannot let go of the host
      // too early.
      auto host = weak.lock();
      holding->set();
      if (!dropped->wait(stop)) return;
      host.reset();  // the host goes here, on its own task
    }));
  });

  auto opened = Host::open(with_host_defaults(std::move(o)), {});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(holding->wait({}));
  // The test's reference goes before `dropped` is set, while the task still has its own, so the
  // host cannot end on the test's thread.
  opened->host.reset();
  dropped->set();
  const auto on = destroyed_on->wait({});
  ASSERT_TRUE(on);
  // Equal ids show that the host was destroyed on its own task, the case in which stop_and_join()
  // leaves the joining to another thread.
  EXPECT_EQ(*on, *watcher->wait({}));
}

TEST_F(HostOpenTest, ResolvesChatsAndListsTheWorkThatRuns) {
  auto opened = Host::open(with_host_defaults(options()), {});
  ASSERT_TRUE(opened) << opened.error();
  Host& host = *opened->host;
  const auto current = host.chats().current();

  const SessionRecord other_record = SessionRecord::make("other-session", project.id, CarryPolicy{}, {});
  ASSERT_TRUE(store::store_session_put(*store, other_record.id, project.id, other_record.write_json().value()));
  auto other = host.open_chat(ChatOpening{other_record.id, "", nullptr, std::nullopt}).value();
  // The same session open twice: the current chat wins.
  auto twin = host.open_chat(ChatOpening{session.id, "", nullptr, std::nullopt}).value();
  host.chats().add_open(twin);
  host.chats().add_open(other);
  // The session is now reachable in three ways: as current, through the twin among the open chats,
  // and by key among the kept ones.
  host.chats().keep(session.id, current);

  EXPECT_EQ(host.chats().resolve(session.id), current);
  EXPECT_EQ(host.chats().resolve("other-session"), other);
  EXPECT_EQ(host.chats().resolve("nobody"), nullptr);
  EXPECT_TRUE(host.is_current_chat(*current));
  // The twin has the same session id, so being current depends on the handle and not on the
  // session.
  EXPECT_FALSE(host.is_current_chat(*twin));

  // Open chats without a running turn are not listed.
  EXPECT_EQ(print_json(working_list(host)), "[]");
  current->set_running_turn(RunningTurn{"fix the build", nullptr, nullptr});
  other->set_running_turn(RunningTurn{"write notes", nullptr, nullptr});
  // A held chat with a stored record shows; one without does not.
  ASSERT_TRUE(store::store_record_put(*store, "held_chat", "held-1", "p",
                                      Json{{"session", "held-1"}, {"place", "desk"}, {"title", "Remote"},
                                           {"project", "p"}}));
  host.held_chats().set_turn("held-1", "go on");
  host.held_chats().set_turn("held-2", "lost");
  // held-3 has an entry but no input, so no turn runs there. Of five candidates three remain: the
  // current chat, the other chat and held-1.
  host.held_chats().set_turn("held-3", std::nullopt);

  const Json working = working_list(host);
  ASSERT_EQ(working.size(), 3u);
  EXPECT_EQ(print_json(working[0]), print_json(Json{{"session", session.id},
                                                    {"title", ""},
                                                    {"project", project.id},
                                                    {"input", "fix the build"}}));
  EXPECT_EQ(working[1]["session"], "other-session");
  EXPECT_EQ(print_json(working[2]),
            R"({"session":"held-1","title":"Remote","project":"p","input":"go on","place":"desk"})");

  // Subscribes before publishing, so that try_recv(), which does not wait, finds the event.
  auto rx = host.event_hub().subscribe();
  host.publish_working();
  auto r = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<HostEvent>(r));
  EXPECT_EQ(print_json((*std::get<HostEvent>(r))["working"]), print_json(working));

  // While another runtime's chat is shown, no local chat is current.
  host.held_chats().set_current("held-1");
  EXPECT_FALSE(host.is_current_chat(*current));
  host.close();
}

TEST_F(HostOpenTest, OpeningAChatStartsItsPumpOrHandsOnTheEnginesError) {
  std::vector<std::string> pumped;
  HostOptions o = options();
  // Notes the session of each chat announced, the first one included.
  o.chat_opened = [&](const std::shared_ptr<Host>&, std::weak_ptr<ChatHandle> chat) {
    pumped.push_back(chat.lock()->session_id());
  };
  auto opened = Host::open(with_host_defaults(std::move(o)), {});
  ASSERT_TRUE(opened) << opened.error();
  Host& host = *opened->host;

  const SessionRecord stored = SessionRecord::make("stored-1", project.id, CarryPolicy{}, {});
  // The record has to be stored first, since the engine looks the session up by its id.
  ASSERT_TRUE(store::store_session_put(*store, stored.id, project.id, stored.write_json().value()));
  auto chat = host.open_chat(ChatOpening{"stored-1", "", nullptr, std::nullopt});
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ((*chat)->session_id(), "stored-1");
  // The first entry comes from Host::open itself, the second from open_chat().
  EXPECT_EQ(pumped, (std::vector<std::string>{session.id, "stored-1"}));
  // Opened, not kept: the caller decides where the chat goes.
  EXPECT_EQ(host.chats().resolve("stored-1"), nullptr);

  auto failed = host.open_chat(ChatOpening{"gone", "", nullptr, std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no session matches `gone`");
  // Still 2: a chat that could not be built is not announced.
  EXPECT_EQ(pumped.size(), 2u);
  host.close();
}

TEST_F(HostOpenTest, PendingApprovalsAreNumberedFromOneAndListedAsItems) {
  auto opened = Host::open(with_host_defaults(options()), {});
  ASSERT_TRUE(opened);
  Host& host = *opened->host;
  // `asked_ms` is given here but missing from the item below, because items() copies a fixed set
  // of keys. Listing does not touch the decision slot, so null will do.
  const auto first = host.add_approval(
      PendingApproval{Json{{"request", Json{{"action", "files.write"}}}, {"session", "s"}, {"asked_ms", 5}}, nullptr});
  const auto second = host.add_approval(PendingApproval{Json{{"line", "run it?"}}, nullptr});
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  const auto items = host.approvals().items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(print_json(items[0]),
            R"({"id":1,"request":{"action":"files.write"},"line":null,"title":null,"choices":null,"session":"s","chat":null,"project":null})");
  // Answered or dropped, an approval leaves the table as the turns take it out.
  EXPECT_EQ(host.approvals().with([](auto& table) { return table.erase(1); }), 1u);
  ASSERT_EQ(host.approvals().items().size(), 1u);
  // The remaining approval keeps its number; ids are not positions in the list.
  EXPECT_EQ(host.approvals().items()[0]["id"], 2u);
  host.close();
}

}  // namespace
}  // namespace qiv::ui

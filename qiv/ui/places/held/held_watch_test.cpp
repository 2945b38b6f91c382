// The place watcher against a second runtime of this program: it follows the
// peer's events into this hub, reopens a stream gone silent, backs off while
// the peer is down and comes back at once on a link notice, reading again
// only the chats this host watches.
#include "qiv/ui/places/held/held_watch.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>
#include <set>

#include "qiv/core/limited_stop.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/places/held/held_peer_test_support.hpp"
#include "qiv/ui/places/held/held_routes.hpp"
#include "qiv/ui/places/held/held_state.hpp"
#include "qiv/ui/places/held/held_test_support.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::expected<Json, std::string> over_lab(Host& host, std::string_view method, const Json& params) {
  LimitedStop limited({}, 20s);
  auto answer = host.engine().links()->forward_call("lab", method, params, limited.token());
  if (!answer) return std::unexpected(std::move(answer.error().message));
  return std::move(*answer);
}

// What the relay keeps of each kind this test meets.
const std::map<std::string, std::set<std::string>>& kept_keys() {
  static const std::map<std::string, std::set<std::string>> keys = {
      {"text", {"kind", "session", "text", "seq"}},
      {"event", {"kind", "session", "event", "activity", "seq"}},
      {"turn_started", {"kind", "session", "input", "seq"}},
      {"turn_finished",
       {"kind", "session", "ok", "cancelled", "error", "out_of_credit", "answer", "step", "footer", "index", "resume",
        "elapsed_ms", "undelivered", "summary", "seq"}},
      {"approval",
       {"kind", "id", "request", "line", "title", "choices", "chat", "remote_id", "session", "place", "project",
        "asked_ms", "seq"}},
      {"approval_closed", {"kind", "id", "seq"}},
  };
  return keys;
}

class HeldRelayPeer : public testing::TwoRuntimes {};

TEST_F(HeldRelayPeer, APeersTurnReachesThisHubInOrderWithItsApprovalShownOnce) {
  const HeldChat held = hold_chat();
  ASSERT_FALSE(held.session.empty());
  ASSERT_TRUE(connected_within(30s));
  // Asked before each change there, the demo script's file write waits.
  const auto manual = peer.call("chat_execution_mode", Json{{"session", held.session}, {"mode", "manual"}, {"revision", 0}});
  ASSERT_TRUE(manual) << manual.error();
  const auto from = seq();
  ASSERT_TRUE(over_lab(*host, "chat_send", Json{{"session", held.session}, {"text", "Pack for me"}}));
  const auto approval = next_event(from, "approval");
  ASSERT_TRUE(approval) << "no approval came from lab: " << [&] {
    std::string seen;
    for (const Json& e : events_since(from)) seen += e.dump().substr(0, 300) + "\n";
    return seen;
  }();
  const std::string remote = (*approval)["remote_id"].dump();
  EXPECT_EQ((*approval)["id"], peer_runtime + ":" + remote);
  EXPECT_EQ((*approval)["place"], "lab");
  ASSERT_EQ(held_table_snapshot(*host).size(), 1u);

  // Answered by the person at this computer; a saved token here is refused.
  const Json answer{{"id", (*approval)["id"]}, {"decision", "allow_once"}};
  const auto by_token = host->call("approve", answer, CallStamp{}, {});
  ASSERT_FALSE(by_token);
  EXPECT_EQ(by_token.error().full_text(),
            "approvals of chats started here are answered only from this computer's window or a signed-in page");
  ASSERT_EQ(held_table_snapshot(*host).size(), 1u);
  CallStamp persons;
  persons.person = true;
  const auto answered = host->call("approve", answer, persons, {});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->dump(), "{}");
  const auto finished = next_event(from, "turn_finished", [&](const Json& e) { return e["session"] == held.session; });
  ASSERT_TRUE(finished) << "the turn never finished here";
  EXPECT_TRUE(held_table_snapshot(*host).empty());
  // Closed there too.
  const auto there = peer.call("chat_read", Json{{"session", held.session}, {"limit", 0}});
  ASSERT_TRUE(there) << there.error();
  EXPECT_EQ((*there)["approvals"], Json::array());

  std::vector<std::string> kinds;
  int approvals = 0;
  int closed = 0;
  for (const Json& event : events_since(from)) {
    const std::string kind = event.value("kind", "");
    if (kind == "working" || kind == "place_changes" || kind == "summary") continue;
    SCOPED_TRACE(event.dump());
    ASSERT_TRUE(kept_keys().contains(kind));
    for (const auto& [key, value] : event.items()) EXPECT_TRUE(kept_keys().at(kind).contains(key)) << key;
    if (kind != "approval_closed") {
      EXPECT_EQ(event["session"], held.session);
    }
    if (kind == "approval") ++approvals;
    if (kind == "approval_closed" && event["id"] == (*approval)["id"]) ++closed;
    kinds.push_back(kind);
  }
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(closed, 1);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "turn_started");
  EXPECT_EQ(kinds.back(), "turn_finished");
  const auto at = [&](std::string_view kind) { return std::ranges::find(kinds, kind) - kinds.begin(); };
  EXPECT_LT(at("approval"), at("approval_closed"));
  const auto record = store_get_held_chat(host->store(), held.session);
  ASSERT_TRUE(record);
  ASSERT_TRUE((*finished)["index"].is_number_unsigned()) << finished->dump();
  EXPECT_EQ(record->turns, (*finished)["index"].get<std::uint32_t>() + 1);
  EXPECT_TRUE(record->updated_at);
}

class HeldWatchStopped : public testing::TwoRuntimes {
 protected:
  // Longer than the peer's keep-alives (15 s), shorter than the watcher's own.
  HeldWatchStopped() { watch.times.silence = 20s; }
};

TEST_F(HeldWatchStopped, AStreamSilentSinceThePeerStoppedIsReopenedOnceItGoesOn) {
  const HeldChat held = hold_chat();
  ASSERT_TRUE(connected_within(30s));
  peer.pause();
  EXPECT_TRUE(disconnected_within(60s)) << "the silent stream was kept; " << peer.process_text();
  peer.resume();
  // The next try comes after the watcher's longest pause (30 s) and its
  // opening wait (8 s) at worst; a loaded machine stretches both.
  EXPECT_TRUE(connected_within(120s)) << "the stream was not opened again; " << peer.process_text();
  // The stream is live again: the peer's events reach this hub.
  const auto from = seq();
  const auto sent = over_lab(*host, "chat_send", Json{{"session", held.session}, {"text", "Pack for me"}});
  ASSERT_TRUE(sent) << sent.error() << "; " << peer.process_text();
  EXPECT_TRUE(next_event(from, "turn_started"));
}

class HeldWatchKilled : public testing::TwoRuntimes {
 protected:
  HeldWatchKilled() {
    // The turn sent there runs until the peer is killed.
    peer_env = {{"QIV_MOCK_DELAY_MS", "600000"}};
    watch.paused = [this](std::chrono::milliseconds pause, bool woken) {
      std::lock_guard lock(mutex);
      pauses.emplace_back(pause, woken);
    };
  }
  std::vector<std::pair<std::chrono::milliseconds, bool>> recorded() {
    std::lock_guard lock(mutex);
    return pauses;
  }
  std::mutex mutex;
  std::vector<std::pair<std::chrono::milliseconds, bool>> pauses;
};

TEST_F(HeldWatchKilled, ItBacksOffWhileThePeerIsDownAndAnnouncesTheTurnThatEndedThere) {
  const HeldChat watched = hold_chat();
  const HeldChat unread = hold_chat();  // never read here
  ASSERT_TRUE(connected_within(30s));
  auto from = seq();
  ASSERT_TRUE(over_lab(*host, "chat_send", Json{{"session", watched.session}, {"text", "Take your time"}}));
  ASSERT_TRUE(next_event(from, "turn_started", [&](const Json& e) { return e["session"] == watched.session; }));
  ASSERT_TRUE(host->held_chats().mirror(watched.session)->running);

  from = seq();
  peer.kill();
  ASSERT_TRUE(qiv::testing::eventually([&] { return recorded().size() >= 3; }, 60s, 20ms));
  ASSERT_TRUE(peer.start());
  // A call that gets through raises the link, whose notice wakes the watcher.
  ASSERT_TRUE(qiv::testing::eventually(
      [&] { return over_lab(*host, "chat_read", Json{{"session", unread.session}, {"limit", 0}}).has_value(); }, 60s,
      200ms));
  ASSERT_TRUE(connected_within(30s));

  const auto resynced = next_event(from, "turn_finished", [&](const Json& e) { return e["session"] == watched.session; });
  ASSERT_TRUE(resynced) << "the turn that ended there was not announced";
  Json shown = *resynced;
  shown.erase("seq");
  // The fresh read cannot tell how a turn cut off by a crash went.
  EXPECT_EQ(shown.dump(), R"({"kind":"turn_finished","session":")" + watched.session +
                              R"(","ok":null,"resync":true,"summary":null})");
  int announced = 0;
  for (const Json& event : events_since(from)) announced += event.value("kind", "") == "turn_finished";
  EXPECT_EQ(announced, 1);
  EXPECT_FALSE(host->held_chats().mirror(watched.session)->running);
  // Only the chats watched here are read again.
  EXPECT_FALSE(host->held_chats().mirror(unread.session));

  const auto pauses = recorded();
  ASSERT_GE(pauses.size(), 3u);
  EXPECT_EQ(pauses[0].first, 1s);
  EXPECT_EQ(pauses[1].first, 2s);
  EXPECT_EQ(pauses[2].first, 4s);
  EXPECT_TRUE(pauses.back().second) << "the notice did not end the last pause";
}

// The table of watchers, without a peer: one watcher per place however
// many ask, a new one once it ended, and none after the host's close.
class HeldWatchTable : public testing::HeldHostTest {};

TEST_F(HeldWatchTable, OneWatcherPerPlaceUntilItEnds) {
  ASSERT_TRUE(host);
  auto watchers = std::make_shared<HeldPlaceWatchers>();
  EXPECT_EQ(watchers->watch("Studio")->current(), PlaceConnection::ended);  // not bound yet
  host->places().held_chats = watchers;
  watchers->start(host);
  std::vector<std::shared_ptr<const PlaceSignal>> signals(8);
  {
    std::vector<std::jthread> askers;
    for (auto& signal : signals) askers.emplace_back([&] { signal = watchers->watch("Studio"); });
  }
  for (const auto& signal : signals) EXPECT_EQ(signal, signals.front());
  // Its runtime gives no event stream: the wait ends at its limit.
  const auto start = std::chrono::steady_clock::now();
  watchers->wait_for_place(PlaceLink{.name = "Studio", .runtime = std::nullopt}, 200ms, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  watchers->stop_place("Studio");
  EXPECT_EQ(signals.front()->current(), PlaceConnection::ended);
  const auto next = watchers->watch("Studio");
  EXPECT_NE(next, signals.front());
  EXPECT_EQ(next->current(), PlaceConnection::waiting);
  host->close();
  EXPECT_EQ(next->current(), PlaceConnection::ended);
  EXPECT_EQ(watchers->watch("Attic")->current(), PlaceConnection::ended);
}

}  // namespace
}  // namespace qiv::ui

namespace qiv::ui {
namespace {

// A place whose event stream ends as soon as it opens, so that its watcher
// reconnects over and over, and whose chat read answers what the test says.
class EndingPlace final : public interact::RuntimeClient {
 public:
  std::atomic<int> subscribed{0};
  void answer_reads(Json answer) {
    std::lock_guard lock(mutex_);
    read_ = std::move(answer);
  }
  [[nodiscard]] std::expected<Json, interact::RuntimeClientError> call(std::string_view method, const Json&,
                                                                       std::stop_token) override {
    std::lock_guard lock(mutex_);
    return method == "chat_read" ? read_ : Json::object();
  }
  [[nodiscard]] std::expected<std::unique_ptr<interact::RuntimeEventStream>, interact::RuntimeClientError> subscribe(
      std::stop_token) override {
    ++subscribed;
    struct Ended final : interact::RuntimeEventStream {
      std::optional<Json> next(std::stop_token) override { return std::nullopt; }
    };
    return std::make_unique<Ended>();
  }

 private:
  std::mutex mutex_;
  Json read_ = Json::object();
};

class HeldWatchResync : public ::testing::Test {
 protected:
  explicit HeldWatchResync(std::chrono::milliseconds pause = 5ms) : first_pause(pause) {
    host = testing::open_engine_host(dir.path() / "ws", [this](interact::InteractionConfig& config,
                                                               HostOptions& options) {
      config.link_watcher = [this](std::shared_ptr<interact::RuntimeLink>, std::shared_ptr<interact::LinkNotices> n) {
        notices = std::move(n);
        return Thread{};
      };
      config.runtime_client = [this](const std::string&, const std::string&) { return place; };
      add_held_chat_routes(options.routes);
      HeldWatchOptions watch;
      watch.times.first_pause = first_pause;
      watch.times.max_pause = 20 * first_pause;
      watch.paused = [this](std::chrono::milliseconds, bool woken) {
        std::lock_guard lock(mutex);
        pauses.push_back(woken);
      };
      add_held_place_watchers(options, watch);
    });
  }
  ~HeldWatchResync() override {
    if (host) host->close();
  }
  std::vector<bool> recorded() {
    std::lock_guard lock(mutex);
    return pauses;
  }
  void hold_a_chat() {
    HeldChat held;
    held.session = "s-1";
    held.place = "Studio";
    held.runtime = "studio-rt";
    held.project = chat_project(*host)->id;
    ASSERT_TRUE(store_put_held_chat(host->store(), held));
    host->engine().links()->set({{"Studio", "https://studio.lan", "t"}});
  }
  const std::chrono::milliseconds first_pause;
  std::mutex mutex;
  std::vector<bool> pauses;  // whether a link notice ended each
  std::shared_ptr<EndingPlace> place = std::make_shared<EndingPlace>();
  qiv::testing::TempDir dir;
  std::shared_ptr<interact::LinkNotices> notices;
  std::shared_ptr<Host> host;
};

TEST_F(HeldWatchResync, ATurnThatEndedWhileAwayIsAnnouncedWithWhatTheFreshReadTells) {
  ASSERT_TRUE(host);
  hold_a_chat();
  (*host->engine().links()->get("Studio"))->set_status(interact::kLinkAnswering, *notices);
  // The chat came after the opening: the first wait for its place starts the watcher.
  host->places().held_chats->wait_for_place(PlaceLink{.name = "Studio", .runtime = std::nullopt}, 5s, {});
  const Json started{{"kind", "turn_started"}, {"session", "s-1"}};
  const auto ended = [](Json more) {
    Json e{{"kind", "turn_finished"}, {"session", "s-1"}};
    for (auto& [key, value] : more.items()) e[key] = value;
    return e;
  };
  struct Case {
    const char* name;
    Json live;
    Json ok;
  };
  const std::vector<Case> cases = {
      {"it tells nothing", Json::array(), Json()},
      {"it failed there", Json::array({started, ended({{"ok", false}})}), Json(false)},
      {"it went well", Json::array({started, ended({{"ok", true}})}), Json(true)},
      {"it was cancelled", Json::array({started, ended({{"ok", true}, {"cancelled", true}})}), Json(false)},
      {"another turn started since", Json::array({ended({{"ok", true}}), started}), Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place->answer_reads(Json{{"live", c.live}});
    const auto from = host->event_hub().session_events("").seq;
    host->held_chats().set_turn("s-1", "go");
    std::optional<Json> announced;
    ASSERT_TRUE(qiv::testing::eventually(
        [&] {
          for (const auto& event : host->event_hub().events_after(from).value_or(std::vector<HostEvent>{})) {
            if ((*event).value("kind", "") == "turn_finished") announced = *event;
          }
          return announced.has_value();
        },
        30s));
    EXPECT_EQ((*announced)["ok"], c.ok);
    EXPECT_EQ((*announced)["resync"], true);
    EXPECT_TRUE((*announced)["summary"].is_null());
  }
}

// Long pauses, so that only a notice ends one early.
class HeldWatchPaused : public HeldWatchResync {
 protected:
  HeldWatchPaused() : HeldWatchResync(100ms) {}
};

TEST_F(HeldWatchPaused, APlaceNotAnsweringIsNeverAskedForItsEventsUntilALinkNoticeSaysItIs) {
  ASSERT_TRUE(host);
  hold_a_chat();
  host->places().held_chats->wait_for_place(PlaceLink{.name = "Studio", .runtime = std::nullopt}, 10ms, {});
  ASSERT_TRUE(qiv::testing::eventually([&] { return recorded().size() >= 3; }, 30s));
  EXPECT_EQ(place->subscribed.load(), 0);
  for (const bool woken : recorded()) EXPECT_FALSE(woken);
  (*host->engine().links()->get("Studio"))->set_status(interact::kLinkAnswering, *notices);
  ASSERT_TRUE(qiv::testing::eventually([&] { return place->subscribed.load() > 0; }, 30s));
  const auto pauses = recorded();
  ASSERT_GE(pauses.size(), 4u);
  EXPECT_TRUE(pauses[3]) << "the pause after the notice ran to its end";
}

TEST_F(HeldWatchResync, AtOpeningEachPlaceThatHoldsChatsGetsItsWatcher) {
  ASSERT_TRUE(host);
  hold_a_chat();
  (*host->engine().links()->get("Studio"))->set_status(interact::kLinkAnswering, *notices);
  // The host's own table started with no chat stored: nothing follows Studio yet.
  EXPECT_EQ(place->subscribed.load(), 0);
  // What the start hook runs once the host has opened, now over the stored chat.
  auto opened = std::make_shared<HeldPlaceWatchers>();
  opened->start(host);
  EXPECT_TRUE(qiv::testing::eventually([&] { return place->subscribed.load() > 0; }, 30s));
  opened->stop_place("Studio");
}

}  // namespace
}  // namespace qiv::ui

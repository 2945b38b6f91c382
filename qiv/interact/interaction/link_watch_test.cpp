/*
 * Runs the watcher on its own thread against a scripted peer, with sleeps that are recorded rather
 * than slept and a clock that stands still. A test sets answers, events and limits first, calls
 * start, waits on the shared Record until the watcher has got far enough, then checks calls,
 * sleeps and the link's state. Sleeps past free_sleeps hold the watcher in place, which makes
 * exact counts checkable. The call limit is tested on refresh_attention directly, without a
 * watcher.
 */
#include "qiv/interact/interaction/link_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qiv/core/wait.hpp"

namespace qiv::interact {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kDeadline = 10s;

Json item_json(std::string id, std::uint64_t at_ms = 1) {
  return Json{{"id", std::move(id)}, {"kind", "finished"}, {"project", "p"}, {"title", "t"},
              {"place", "Chat 1"},   {"line", "l"},        {"at_ms", at_ms}};
}

// Everything the watcher did, for the test to wait on.
struct Record {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::string> calls;  // method names, in order
  int subscriptions = 0;
  std::vector<milliseconds> sleeps;

  template <typename Pred>
  bool wait_until(Pred pred) {
    // The predicate runs with the mutex held, so it reads the fields directly; calling calls_now
    // or sleeps_now from it would lock the same mutex twice.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kDeadline, pred);
  }
  std::vector<milliseconds> sleeps_now() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
  std::vector<std::string> calls_now() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// One scripted stream: each entry is an event, or none to stay silent until
// the wait is stopped; past the script the stream has ended.
class ScriptedStream final : public RuntimeEventStream {
 public:
  explicit ScriptedStream(std::deque<std::optional<Json>> script) : script_(std::move(script)) {}
  std::optional<Json> next(std::stop_token stop) override {
    if (script_.empty()) return std::nullopt;
    auto event = std::move(script_.front());
    script_.pop_front();
    if (!event) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Nothing notifies this condition: only the stop token ends the wait, be it through the
      // event limit or the watcher's own stop. The entry, being none, is then returned and reads
      // like the end of the stream.
      cv.wait(lock, stop, [] { return false; });
    }
    return event;
  }

 private:
  std::deque<std::optional<Json>> script_;
};

// A runtime on another computer, answering as the test tells it.
class ScriptedPeer final : public RuntimeClient {
 public:
  explicit ScriptedPeer(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  // Set this and `events` before start, since the watcher's thread reads them without a lock. The
  // default hello carries no runtime id, so it is asked again each round.
  std::function<std::expected<Json, RuntimeClientError>(std::string_view)> answer = [](std::string_view method) {
    return method == "attention" ? Json::array() : Json::object();
  };
  std::function<std::expected<std::unique_ptr<RuntimeEventStream>, RuntimeClientError>()> events = [] {
    return std::make_unique<ScriptedStream>(std::deque<std::optional<Json>>{std::nullopt});
  };

  std::expected<Json, RuntimeClientError> call(std::string_view method, const Json& params,
                                               std::stop_token) override {
    EXPECT_EQ(params, Json::object());
    {
      std::lock_guard lock(record_->mutex);
      record_->calls.emplace_back(method);
    }
    // Notified before the answer is made, so a waiting test knows that the call has begun, not
    // that its result has reached the link.
    record_->changed.notify_all();
    return answer(method);
  }
  std::expected<std::unique_ptr<RuntimeEventStream>, RuntimeClientError> subscribe(std::stop_token) override {
    {
      std::lock_guard lock(record_->mutex);
      ++record_->subscriptions;
    }
    record_->changed.notify_all();
    return events();
  }

 private:
  std::shared_ptr<Record> record_;
};

// A watched link whose sleeps are recorded and return at once (the first
// `free_sleeps` of them; later ones hold until the watcher is stopped) and
// whose clock stands still.
struct Watched {
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>(record);
  std::shared_ptr<RuntimeLink> link = std::make_shared<RuntimeLink>(LinkEntry{"Studio", "https://s", "t"}, peer);
  std::shared_ptr<LinkNotices> notices = std::make_shared<LinkNotices>(kLinkNoticeCapacity);
  // Copied by start, so a later change has no effect; the same goes for times.
  std::size_t free_sleeps = 100;
  LinkWatchTimes times{};
  Thread thread;

  void start() {
    LinkWatchOptions options;
    options.times = times;
    options.sleep = [record = record, free = free_sleeps](milliseconds d, std::stop_token stop) {
      std::size_t n = 0;
      {
        std::lock_guard lock(record->mutex);
        record->sleeps.push_back(d);
        // The count includes this sleep, so a held one is recorded as well: with free_sleeps at 8
        // the ninth shows in the record and then blocks the watcher.
        n = record->sleeps.size();
      }
      record->changed.notify_all();
      if (n <= free) return !stop.stop_requested();
      return sleep_for(std::chrono::hours(1), stop);
    };
    options.now = [] { return std::chrono::steady_clock::time_point{}; };
    thread = link_watch_start(std::move(options))(link, notices);
  }
};

RuntimeClientError failure(LinkFailureKind kind, std::string text) { return RuntimeClientError(kind, std::move(text)); }

// The status is set before each back-off, so it can be checked while the ninth sleep holds. The
// delays double up to 32 s, and the next one, 64 s, is cut to 60 s.
TEST(LinkWatch, AFailingPeerSetsItsKindsStatusAndBacksOffDoublingToAMinute) {
  struct Case {
    LinkFailureKind kind;
    std::string text;
    LinkStatus status;
  };
  const Case cases[] = {
      {LinkFailureKind::not_answering, "cannot reach the QIV runtime at https://s: refused", kLinkNotAnswering},
      {LinkFailureKind::signed_out, "the QIV runtime at https://s refused the access token", kLinkSignedOut},
      {LinkFailureKind::older_version, "unknown method `attention`", kLinkOlderVersion},
      {LinkFailureKind::other, "something else", kLinkNotAnswering},
  };
  for (const auto& c : cases) {
    Watched w;
    w.free_sleeps = 8;
    w.peer->answer = [c](std::string_view) -> std::expected<Json, RuntimeClientError> {
      return std::unexpected(failure(c.kind, c.text));
    };
    w.start();
    ASSERT_TRUE(w.record->wait_until([&] { return w.record->sleeps.size() == 9; })) << c.text;
    EXPECT_EQ(w.link->status(), c.status) << c.text;
    EXPECT_EQ(w.record->sleeps_now(), (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s})) << c.text;
    // A failed first read ends the round before it subscribes.
    EXPECT_EQ(w.record->subscriptions, 0) << c.text;
  }
}

TEST(LinkWatch, ItemsAreMarkedAsTheLinksAndOnlyAChangeIsAnnounced) {
  Watched w;
  auto rx = w.notices->subscribe();
  std::atomic<int> reads = 0;
  // First read: two items and one that does not read; then the same again;
  // then an object, which empties the list.
  w.peer->answer = [&](std::string_view method) -> std::expected<Json, RuntimeClientError> {
    if (method != "attention") return Json{{"runtime", "rt-1"}, {"project_terminal", true}};
    const int n = reads++;
    if (n < 2) return Json::array({item_json("a"), Json{{"id", "broken"}}, item_json("b", 7)});
    return Json::object();
  };
  const Json attention{{"kind", "attention"}};
  w.peer->events = [&] {
    return std::make_unique<ScriptedStream>(std::deque<std::optional<Json>>{attention, std::nullopt});
  };
  // Keeps the silent entry from running out during the test, which would turn the status to not
  // answering.
  w.times.event_wait = 24h;
  w.start();
  ASSERT_TRUE(w.record->wait_until([&] { return w.record->calls.size() >= 3 && w.record->subscriptions == 1; }));
  ASSERT_TRUE(w.record->wait_until([&] { return reads.load() >= 2; }));
  // The second read found the same items: no notice for it.
  int notices = 0;
  while (std::holds_alternative<LinkNotice>(rx.try_recv())) ++notices;
  EXPECT_EQ(notices, 2);  // items, then status 1
  auto items = w.link->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].runtime, "Studio");
  EXPECT_EQ(items[0].place, "Studio \u00B7 Chat 1");
  EXPECT_EQ(items[1].id, "b");
  EXPECT_EQ(w.link->runtime_id(), "rt-1");
  EXPECT_TRUE(w.link->project_terminal());
  EXPECT_EQ(w.link->status(), kLinkAnswering);

  Watched cleared;
  cleared.peer->answer = [](std::string_view) -> std::expected<Json, RuntimeClientError> { return Json::object(); };
  cleared.link->replace_items({*rec::read<Item>(item_json("old"))}, *cleared.notices);
  // Subscribed after the list was filled by hand, so a notice found here comes from the watcher.
  auto crx = cleared.notices->subscribe();
  cleared.start();
  // The watcher subscribes only after the first read is stored, so the list can be checked from
  // here on.
  ASSERT_TRUE(cleared.record->wait_until([&] { return cleared.record->subscriptions == 1; }));
  EXPECT_TRUE(cleared.link->items().empty());
  EXPECT_TRUE(std::holds_alternative<LinkNotice>(crx.try_recv()));
}

TEST(LinkWatch, OnlyAnAttentionEventNotLinkedOnwardsRefreshes) {
  Watched w;
  w.times.event_wait = 24h;
  const Json linked{{"kind", "attention"}, {"linked", true}};
  const Json other{{"kind", "chat"}};
  const Json alive{{"kind", "alive"}};
  const Json own{{"kind", "attention"}};
  w.peer->events = [&] {
    // Only `own` leads to a read. It comes last, so the three before it have been filtered by
    // then; a read for one of them would add a fourth call.
    return std::make_unique<ScriptedStream>(std::deque<std::optional<Json>>{linked, other, alive, own, std::nullopt});
  };
  w.start();
  ASSERT_TRUE(w.record->wait_until([&] { return w.record->calls.size() >= 3; }));
  // Let the stream's events be taken: the silent wait follows them.
  sleep_for(100ms, {});
  // Although it brings no id, hello appears once: it is asked once per round, and this is still
  // the first round.
  EXPECT_EQ(w.record->calls_now(), (std::vector<std::string>{"attention", "hello", "attention"}));
}

TEST(LinkWatch, ASilentStreamIsLeftAfterItsWaitAndFollowedAgainAfterTheBackOff) {
  Watched w;
  w.times.event_wait = 50ms;
  // The first back-off returns at once and leads to a second round; the second one holds the
  // watcher, so status and sleeps stay put for the checks.
  w.free_sleeps = 1;
  w.start();
  ASSERT_TRUE(w.record->wait_until([&] { return w.record->subscriptions == 2; }));
  EXPECT_EQ(w.record->sleeps_now(), (std::vector<milliseconds>{1s}));
  ASSERT_TRUE(w.record->wait_until([&] { return w.record->sleeps.size() == 2; }));
  EXPECT_EQ(w.link->status(), kLinkNotAnswering);
  // A successful attention read does not reset the delay, only a heard event does, so the second
  // silent round waits 2 s.
  EXPECT_EQ(w.record->sleeps_now(), (std::vector<milliseconds>{1s, 2s}));
}

TEST(LinkWatch, APeerClosingEveryStreamAfterOnePingIsReadAgainNoSoonerThanASecondLater) {
  Watched w;
  const Json alive{{"kind", "alive"}};
  w.peer->events = [&] { return std::make_unique<ScriptedStream>(std::deque<std::optional<Json>>{alive}); };
  // Rounds 1 to 4 subscribe once each. The spacing sleeps come at the start of rounds 2 to 5, and
  // the fourth one holds, so round 5 does not get as far as subscribing.
  w.free_sleeps = 3;
  w.start();
  ASSERT_TRUE(w.record->wait_until([&] { return w.record->sleeps.size() == 4; }));
  // The clock stands still, so each spacing sleep is the whole second.
  EXPECT_EQ(w.record->sleeps_now(), (std::vector<milliseconds>{1s, 1s, 1s, 1s}));
  EXPECT_EQ(w.record->subscriptions, 4);
}

TEST(LinkWatch, AHelloWithoutARuntimeIdIsAskedAgainNextRound) {
  Watched w;
  w.peer->answer = [](std::string_view method) -> std::expected<Json, RuntimeClientError> {
    if (method == "attention") return Json::array();
    // Both fields have the wrong type: the number is not taken as an id, and the text counts as no
    // terminal offer.
    return Json{{"runtime", 7}, {"project_terminal", "yes"}};
  };
  const Json alive{{"kind", "alive"}};
  w.peer->events = [&] { return std::make_unique<ScriptedStream>(std::deque<std::optional<Json>>{alive}); };
  // The second spacing sleep holds at the start of round 3, after two rounds with one read and one
  // hello each.
  w.free_sleeps = 1;
  w.start();
  ASSERT_TRUE(w.record->wait_until([&] { return w.record->sleeps.size() == 2; }));
  EXPECT_EQ(w.record->calls_now(), (std::vector<std::string>{"attention", "hello", "attention", "hello"}));
  EXPECT_EQ(w.link->runtime_id(), std::nullopt);
  EXPECT_FALSE(w.link->project_terminal());
}

TEST(LinkWatch, ACallPastItsLimitFailsAsTimedOut) {
  Watched w;
  w.times.call_limit = 20ms;
  w.free_sleeps = 0;
  std::atomic<bool> stopped_by_limit = false;
  // Sleeps until its token is stopped and then reports a failure of kind `other`, which has to
  // come out as timed out instead.
  struct Slow final : RuntimeClient {
    std::atomic<bool>* seen;
    std::expected<Json, RuntimeClientError> call(std::string_view, const Json&, std::stop_token stop) override {
      const bool slept = sleep_for(std::chrono::hours(1), stop);
      *seen = !slept;
      return std::unexpected(failure(LinkFailureKind::other, "stopped"));
    }
    std::expected<std::unique_ptr<RuntimeEventStream>, RuntimeClientError> subscribe(std::stop_token) override {
      return std::unexpected(failure(LinkFailureKind::other, "unused"));
    }
  };
  auto slow = std::make_shared<Slow>();
  slow->seen = &stopped_by_limit;
  RuntimeLink link({"Studio", "https://s", "t"}, slow);
  // The empty stop token can never fire, so the limit alone can cut this call. No watcher is
  // started; `w` only lends its notices.
  auto read = refresh_attention(link, *w.notices, 20ms, {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "timed out");
  EXPECT_EQ(read.error().kind, LinkFailureKind::not_answering);
  EXPECT_TRUE(stopped_by_limit);
}

}  // namespace
}  // namespace qiv::interact

#include "qiv/ui/host/event_hub.hpp"

#include <limits>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/testing/heap_peak.hpp"

namespace qiv::ui {
namespace {

Json ev(std::string_view kind, std::optional<std::string_view> session = std::nullopt) {
  Json e = Json::object();
  e["kind"] = kind;
  if (session) e["session"] = *session;
  return e;
}

std::vector<std::uint64_t> seqs(const std::vector<HostEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e->at("seq").get<std::uint64_t>());
  return out;
}

HostEvent next(BroadcastReceiver<HostEvent>& rx) {
  auto r = rx.try_recv();
  if (auto* e = std::get_if<HostEvent>(&r)) return *e;
  ADD_FAILURE() << "no event ready";
  return nullptr;
}

TEST(HostEventHub, NumbersFromOneAndReplacesThePublishersSeqInPlace) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  Json first = Json::object();
  first["kind"] = "summary";
  first["seq"] = 99;
  first["summary"] = "s";
  hub.publish(first);
  hub.publish(ev("working"));

  EXPECT_EQ(print_json(*next(rx)), R"({"kind":"summary","seq":1,"summary":"s"})");
  EXPECT_EQ(print_json(*next(rx)), R"({"kind":"working","seq":2})");
  auto after0 = hub.events_after(0);
  ASSERT_TRUE(after0);
  EXPECT_EQ(seqs(*after0), (std::vector<std::uint64_t>{1, 2}));
}

TEST(HostEventHub, ExtensionEventKeepsItsMemberOrder) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  hub.publish_ext("devirir:job", Json{{"id", "j"}});
  EXPECT_EQ(print_json(*next(rx)), R"({"kind":"ext","name":"devirir:job","payload":{"id":"j"},"seq":1})");
}

TEST(HostEventHub, ReplayAnswersOnlyWhatItCanGiveWhole) {
  HostEventHub fresh;
  ASSERT_TRUE(fresh.events_after(0));
  EXPECT_TRUE(fresh.events_after(0)->empty());
  EXPECT_FALSE(fresh.events_after(1));

  HostEventHub hub;
  for (int i = 0; i < 8'193; ++i) hub.publish(ev("text"));
  struct Case {
    std::uint64_t after;
    std::optional<std::size_t> count;
    std::uint64_t first = 0;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{1, 8'192, 2}, Case{8'192, 1, 8'193}, Case{8'193, 0},
                        Case{8'194, std::nullopt}, Case{UINT64_MAX, std::nullopt}}) {
    SCOPED_TRACE(c.after);
    auto got = hub.events_after(c.after);
    ASSERT_EQ(got.has_value(), c.count.has_value());
    if (!got) continue;
    ASSERT_EQ(got->size(), *c.count);
    if (!got->empty()) {
      EXPECT_EQ(seqs(*got).front(), c.first);
      EXPECT_EQ(seqs(*got).back(), 8'193u);
    }
  }
}

TEST(HostEventHub, KeepsTheEventsOfARunningTurn) {
  HostEventHub hub;
  hub.publish(ev("text", "s1"));  // no turn yet: ring only
  hub.publish(ev("turn_started", "s1"));
  hub.publish(ev("text", "s1"));
  hub.publish(ev("text", "s2"));
  Json not_text = ev("text");
  not_text["session"] = 5;  // not a session
  hub.publish(not_text);
  Json no_kind = Json::object();
  no_kind["session"] = "s1";
  hub.publish(no_kind);

  auto during = hub.session_events("s1");
  EXPECT_EQ(during.seq, 6u);
  EXPECT_EQ(seqs(during.events), (std::vector<std::uint64_t>{2, 3, 6}));
  EXPECT_TRUE(hub.session_events("s2").events.empty());

  // A second turn_started drops the first turn's list.
  hub.publish(ev("turn_started", "s1"));
  EXPECT_EQ(seqs(hub.session_events("s1").events), (std::vector<std::uint64_t>{7}));

  hub.publish(ev("turn_finished", "s1"));
  auto after = hub.session_events("s1");
  EXPECT_EQ(after.seq, 8u);
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(hub.events_after(0)->size(), 8u);
}

TEST(HostEventHub, ATurnListStopsGrowingAtItsLimitButTheFeedGoesOn) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  hub.publish(ev("turn_started", "s"));
  for (std::size_t i = 1; i < HostEventHub::kTurnEvents; ++i) hub.publish(ev("text", "s"));
  hub.publish(ev("text", "s"));  // the 20,001st of the turn
  auto kept = hub.session_events("s");
  EXPECT_EQ(kept.events.size(), HostEventHub::kTurnEvents);
  EXPECT_EQ(kept.seq, HostEventHub::kTurnEvents + 1);
  EXPECT_EQ(kept.events.back()->at("seq"), HostEventHub::kTurnEvents);
  auto last = hub.events_after(HostEventHub::kTurnEvents);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  // The feed kept the newest 8,192, the last of them the one the list refused.
  auto r = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<recv::Lagged>(r));
}

TEST(HostEventHub, UnnumberedEventsPassBetweenNumberedOnesAndAreNeverReplayed) {
  HostEventHub hub;
  for (int i = 0; i < 5; ++i) hub.publish(ev("text"));
  auto rx = hub.subscribe();
  hub.send_unnumbered(ev("orch_text"));
  hub.publish(ev("text"));

  EXPECT_EQ(print_json(*next(rx)), R"({"kind":"orch_text"})");
  EXPECT_EQ(next(rx)->at("seq"), 6u);
  EXPECT_EQ(seqs(*hub.events_after(4)), (std::vector<std::uint64_t>{5, 6}));
}

TEST(HostEventHub, OneCopyIsSharedByRingTurnListAndReceivers) {
  HostEventHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  hub.publish(ev("turn_started", "s"));
  const HostEvent from_a = next(a);
  EXPECT_EQ(from_a.get(), next(b).get());
  EXPECT_EQ(from_a.get(), hub.session_events("s").events.front().get());
  EXPECT_EQ(from_a.get(), hub.events_after(0)->front().get());
}

TEST(HostEventHub, EightPublishersGiveASubscriberEveryNumberInOrder) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  constexpr int kThreads = 8;
  constexpr int kEach = 1'000;  // 8,000 < the feed's capacity: nobody lags
  {
    std::vector<std::jthread> publishers;
    for (int t = 0; t < kThreads; ++t) {
      publishers.emplace_back([&hub, t] {
        for (int i = 0; i < kEach; ++i) hub.publish(Json{{"kind", "text"}, {"from", t}});
      });
    }
  }
  std::uint64_t expected = 1;
  std::vector<int> per_thread(kThreads, 0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    const HostEvent e = next(rx);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->at("seq").get<std::uint64_t>(), expected++);
    ++per_thread[e->at("from").get<int>()];
  }
  EXPECT_TRUE(std::holds_alternative<recv::Empty>(rx.try_recv()));
  for (int count : per_thread) EXPECT_EQ(count, kEach);
}

TEST(HostEventHub, ALaggingReceiverLearnsHowManyItMissed) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  for (std::size_t i = 0; i < HostEventHub::kKept + 5; ++i) hub.publish(ev("text"));
  auto r = rx.recv(std::stop_token{});
  ASSERT_TRUE(std::holds_alternative<recv::Lagged>(r));
  EXPECT_EQ(std::get<recv::Lagged>(r).missed, 5u);
  EXPECT_EQ(next(rx)->at("seq"), 6u);
}

// 4,096 events of 8 KiB each (a process's output a read at a time) during a
// running turn: the ring, the feed and the turn's list keep only the
// newest (the list, the first) that fit their bytes, and the hub holds no
// more memory than those bytes while they arrive.
TEST(HostEventHub, LargeEventsAreKeptOnlyAsFarAsTheirBytesFit) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  constexpr std::size_t kEvents = 4'096;
  const std::string read(8'192, 'x');
  qiv::testing::HeapPeak heap;
  hub.publish(ev("turn_started", "s"));
  for (std::size_t i = 0; i < kEvents; ++i) hub.publish(Json{{"kind", "proc"}, {"session", "s"}, {"data", read}});
  const std::size_t peak = heap.bytes();
  const std::uint64_t last = kEvents + 1;

  // Each event holds a little more than its text: fewer than 2,048 fit.
  const std::size_t fit = HostEventHub::kKeptBytes / read.size();
  auto kept = hub.events_after(last - fit / 2);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), fit / 2);
  EXPECT_FALSE(hub.events_after(last - fit)) << "more than the bytes allow";

  auto r = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<recv::Lagged>(r));
  EXPECT_GT(std::get<recv::Lagged>(r).missed, kEvents - fit);

  const auto turn = hub.session_events("s");
  EXPECT_GT(turn.events.size(), fit / 2);
  EXPECT_LT(turn.events.size(), fit);
  EXPECT_EQ(turn.events.front()->at("kind"), "turn_started");

  if (qiv::testing::HeapPeak::available()) {
    // The ring and the feed share their events; the list adds its own.
    EXPECT_LE(peak, HostEventHub::kKeptBytes + HostEventHub::kTurnBytes + (2u << 20)) << peak;
  }
}

// Events every receiver has taken are kept as their text and replayed as
// they were published, whatever their values.
TEST(HostEventHub, EventsKeptAsTextAreReplayedAsTheyWerePublished) {
  Json deep = Json::array();
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  const std::vector<std::pair<std::string, Json>> values = {
      {"texts", Json{{"plain", "turn"}, {"escaped", "\"\\\n\t\x01"}, {"wide", "\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80"}}},
      {"numbers", Json{{"negative", -5}, {"largest", std::numeric_limits<std::uint64_t>::max()}, {"tenth", 0.1},
                       {"whole float", 3.0}, {"tiny", 1.5e-7}, {"past 64 bits", json_u128(JsonU128{1} << 100)}}},
      {"others", Json{{"yes", true}, {"none", nullptr}, {"empty", Json::object()}, {"list", Json::array({1, "a"})}}},
      {"keys in their order", Json{{"z", 1}, {"a", 2}, {"m", 3}}},
      {"deeply nested", Json{{"deep", deep}}},
  };
  HostEventHub hub;
  auto rx = hub.subscribe();
  std::vector<Json> published;
  for (const auto& [name, value] : values) {
    hub.publish(Json{{"kind", "event"}, {"session", "s"}, {"name", name}, {"value", value}});
    published.push_back(*next(rx));
  }
  hub.publish(ev("working"));  // the events before it are now the ring's alone
  auto replayed = hub.events_after(0);
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->size(), values.size() + 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].first);
    EXPECT_EQ(print_json(*(*replayed)[i]), print_json(published[i]));
    EXPECT_EQ(*(*replayed)[i], published[i]);
  }
  EXPECT_EQ((*replayed)[values.size()]->at("seq"), values.size() + 1);
}

// A stream's print of an event is the one the ring keeps: taken out of
// order, each event's own text comes back and is replayed as published.
TEST(HostEventHub, TheTextAStreamTookIsTheOneTheRingKeeps) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  std::vector<HostEvent> taken;
  for (int i = 0; i < 5; ++i) {
    hub.publish(Json{{"kind", "event"}, {"session", "s"}, {"step", i},
                     {"text", std::string(static_cast<std::size_t>(i), 'x')}});
    taken.push_back(next(rx));
  }
  for (std::size_t i : {3u, 0u, 4u, 1u, 3u}) EXPECT_EQ(hub.text_of(taken[i]), print_json(*taken[i])) << i;
  // An event the ring does not hold is printed as it stands.
  const auto stranger = std::make_shared<const Json>(Json{{"kind", "event"}, {"seq", 2}, {"other", true}});
  EXPECT_EQ(hub.text_of(stranger), print_json(*stranger));
  std::vector<Json> published;
  for (const auto& event : taken) published.push_back(*event);
  taken.clear();
  hub.publish(ev("working"));  // the events before it are now the ring's alone
  auto replayed = hub.events_after(0);
  ASSERT_TRUE(replayed);
  ASSERT_EQ(replayed->size(), published.size() + 1);
  for (std::size_t i = 0; i < published.size(); ++i) EXPECT_EQ(*(*replayed)[i], published[i]) << i;
}

// A full ring of turn steps that every receiver has taken holds about their
// text, not the several times heavier values.
TEST(HostEventHub, AFullRingOfTakenEventsHoldsAboutTheirText) {
  if (!qiv::testing::HeapPeak::available()) GTEST_SKIP() << "the heap is counted by AddressSanitizer";
  HostEventHub hub;
  auto rx = hub.subscribe();
  qiv::testing::HeapPeak heap;
  std::size_t text = 0;
  for (std::size_t i = 0; i < HostEventHub::kKept; ++i) {
    Json report = Json::object();
    for (const char* part : {"step", "instructions", "project", "capability_index", "working_state", "conversation",
                             "workspace", "rules", "skills", "memory", "task", "tool_rounds", "total", "budget"}) {
      report[part] = i;
    }
    hub.publish(Json{{"kind", "event"},
                     {"event", Json{{"type", "context"}, {"report", report}}},
                     {"activity", nullptr},
                     {"session", "aefadbce-561e-432c-9e03-ca6369851ddd"}});
    text += print_json(*next(rx)).size();
  }
  hub.publish(ev("working"));
  EXPECT_LE(heap.now(), 2 * text + (1u << 20)) << "the events' text is " << text;
  EXPECT_EQ(hub.events_after(1)->size(), HostEventHub::kKept);
}

// Taken events are deflated a block at a time and the oldest let go one by
// one, so a replay may start inside a block that lost its first events, on a
// block's edge or among the events still shared; each reads back as it was.
TEST(HostEventHub, AReplayReadsEveryKeptEventBackWhereverItStarts) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  constexpr std::uint64_t kPublished = HostEventHub::kKept + 100;
  constexpr std::uint64_t kOldest = kPublished - HostEventHub::kKept + 1;
  qiv::testing::HeapPeak heap;
  std::size_t text = 0;
  std::vector<HostEvent> held;  // the newest three stay shared
  for (std::uint64_t i = 1; i <= kPublished; ++i) {
    hub.publish(Json{{"kind", "text"}, {"text", "line " + std::to_string(i)}, {"session", "aefadbce-561e-432c"}});
    auto taken = next(rx);
    text += print_json(*taken).size();
    if (i > kPublished - 3) held.push_back(std::move(taken));
  }
  const std::uint64_t block = HostEventHub::kBlockEvents;
  const std::uint64_t edge = (kOldest / block + 1) * block;  // the last event of the oldest block
  for (const std::uint64_t after : {kOldest - 2, kOldest - 1, kOldest, edge - 1, edge, edge + 1, kPublished - 4,
                                    kPublished - 2, kPublished}) {
    SCOPED_TRACE(after);
    const auto got = hub.events_after(after);
    if (after + 1 < kOldest) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), kPublished - after);
    for (std::size_t i = 0; i < got->size(); ++i) {
      const std::uint64_t seq = after + 1 + i;
      ASSERT_EQ((*got)[i]->at("seq"), seq);
      ASSERT_EQ((*got)[i]->at("text"), "line " + std::to_string(seq));
    }
  }
  EXPECT_EQ(hub.events_after(kPublished - 1)->front(), held.back()) << "a shared event is given as it is";
  if (qiv::testing::HeapPeak::available()) {
    EXPECT_LE(heap.now(), text / 2) << "the events' text is " << text;
  }
}

// A listener of one kind sees that kind's events alone, in their order
// and as the same copies, and the hub's close ends its feed as it does the
// full one's, also for a feed first asked for after the close.
TEST(HostEventHub, AFeedOfOneKindGetsThatKindAloneUntilClose) {
  HostEventHub hub;
  auto all = hub.subscribe();
  auto terms = hub.subscribe_kind("term");
  auto terms_too = hub.subscribe_kind("term");
  hub.publish(ev("text"));
  hub.publish(ev("term"));
  hub.send_unnumbered(ev("term"));
  hub.publish(ev("working"));
  hub.publish(ev("term"));

  const HostEvent first = next(terms);
  EXPECT_EQ(first->at("seq"), 2u);
  EXPECT_EQ(next(terms)->at("seq"), 4u);
  EXPECT_TRUE(std::holds_alternative<recv::Empty>(terms.try_recv()));
  EXPECT_EQ(next(terms_too).get(), first.get());
  next(all);
  EXPECT_EQ(next(all).get(), first.get());

  hub.publish(ev("term"));
  hub.close();
  EXPECT_EQ(next(terms)->at("seq"), 5u);
  EXPECT_TRUE(std::holds_alternative<recv::Closed>(terms.recv(std::stop_token{})));
  auto late = hub.subscribe_kind("exit");
  EXPECT_TRUE(std::holds_alternative<recv::Closed>(late.recv(std::stop_token{})));
}

TEST(HostEventHub, CloseEndsTheFeedButNotTheNumbering) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  hub.publish(ev("a"));
  hub.close();
  hub.publish(ev("b"));
  EXPECT_EQ(next(rx)->at("seq"), 1u);
  EXPECT_TRUE(std::holds_alternative<recv::Closed>(rx.recv(std::stop_token{})));
  EXPECT_EQ(hub.events_after(0)->size(), 2u);
}

// A send hook runs for every event a receiver gets, numbered or not, and as
// the feed closes, each time once the receiver can take what was sent and
// the hub's lock is free; a hook whose handle went runs no more.
TEST(HostEventHub, ASendHookRunsOnceWhatWasSentCanBeTaken) {
  HostEventHub hub;
  auto rx = hub.subscribe();
  std::vector<std::string> taken;
  auto taking = hub.on_send([&] {
    auto r = rx.try_recv();
    if (const auto* e = std::get_if<HostEvent>(&r)) {
      taken.push_back((*e)->at("kind").get<std::string>() + " at " + std::to_string(hub.session_events("s").seq));
    } else {
      taken.push_back(std::holds_alternative<recv::Closed>(r) ? "closed" : "nothing");
    }
  });
  int calls = 0;
  std::optional<HostEventHub::SendHook> counting = hub.on_send([&] { ++calls; });

  hub.publish(ev("a", "s"));
  hub.send_unnumbered(ev("text"));
  counting.reset();
  hub.publish(ev("b"));
  hub.close();
  hub.publish(ev("after"));
  EXPECT_EQ(taken, (std::vector<std::string>{"a at 1", "text at 1", "b at 2", "closed"}));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qiv::ui

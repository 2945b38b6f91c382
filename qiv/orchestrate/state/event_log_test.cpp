// The orchestrator's event log: stored in the store's `events` table under the
// project's stream, numbered by the store, and sent to live listeners.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::OrchFixture;

// Drives an orchestrator's event log from both of its ends: what a live feed receives and what the
// store gives back for the same events. A typical test opens the orchestrator on the fixture's
// store, subscribes, emits, drains the feed, then lists the stream and compares the two by seq.
// Subscribing has to come before the emits, since a feed starts with the next event sent. Other
// tests disturb one part of that path, such as the insert, the encoding, a slow listener or a
// reopened store, and check that the rest of the path still holds.
class EventLog : public OrchFixture {};

TEST_F(EventLog, EventsAreStoredUnderTheProjectStreamInOrderAndSentLive) {
  auto orch = open("p1");
  ASSERT_TRUE(orch);
  EXPECT_EQ(orch->event_stream(), "orch:p1");
  auto feed = orch->subscribe();

  orch->emit_event(ev::TaskQueued{"t1", "first"});
  // Moves the fixture's clock by 5 ms, so the first event is stamped 1700000000000 and the second
  // 1700000000005.
  clock_.now->fetch_add(5);
  orch->emit_event(ev::TaskResumed{"t1"});
  orch->emit_event(ev::Group{"g1"});  // live only

  auto live = testing::drain(feed);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].at_ms + 5, live[1].at_ms);
  EXPECT_EQ(live[0].project, "p1");
  EXPECT_GT(live[0].seq, 0u);
  EXPECT_GT(live[1].seq, live[0].seq);
  // No row was made for the group change, so it keeps the seq of 0 it was stamped with.
  EXPECT_EQ(live[2].seq, 0u);

  auto stored = orch_events_after(*store_, "orch:p1", 0, 100);
  ASSERT_TRUE(stored) << stored.error().full_text();
  ASSERT_EQ(stored->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*stored)[i].seq, live[i].seq);
    EXPECT_EQ((*stored)[i].at_ms, live[i].at_ms);
    EXPECT_EQ(event_kind_tag((*stored)[i].kind), event_kind_tag(live[i].kind));
  }

  // The stored text is written before its row exists: its seq is 0, and the
  // reader puts the row's number in its place.
  auto rows = store::store_events_after(*store_, "orch:p1", 0, 100);
  ASSERT_TRUE(rows);
  EXPECT_EQ(print_json((*rows)[0].value),
            R"({"seq":0,"at_ms":1700000000000,"project":"p1","type":"task_queued","task":"t1","reason":"first"})");

  // Paging by the last number received.
  auto after_first = orch_events_after(*store_, "orch:p1", live[0].seq, 100);
  ASSERT_TRUE(after_first);
  // The number given is exclusive: asking after the first event's own seq leaves that event out
  // and answers just the second.
  ASSERT_EQ(after_first->size(), 1u);
  EXPECT_EQ(after_first->front().seq, live[1].seq);
}

TEST_F(EventLog, WhatIsStoredOfEachKind) {
  auto orch = open();
  ASSERT_TRUE(orch);
  struct Case {
    const char* what;
    EventKind kind;
    bool stored;
  };
  const Case cases[] = {
      {"a group change", ev::Group{"g1"}, false},
      {"streamed text of a turn", ev::Agent{"t1", "scout", json(R"({"type":"text_delta","text":"he"})")}, false},
      {"a tool call of a turn", ev::Agent{"t1", "scout", json(R"({"type":"tool_call","id":"c1"})")}, true},
      {"a turn event whose type is not a text", ev::Agent{"t1", "scout", json(R"({"type":7})")}, true},
      {"a task event", ev::TaskResumed{"t1"}, true},
  };
  for (const auto& c : cases) {
    // A fresh feed for each case holds that case's event and none of the earlier ones.
    auto feed = orch->subscribe();
    auto before = store::store_event_max_seq(*store_, "orch:p1");
    ASSERT_TRUE(before);
    orch->emit_event(c.kind);
    auto after = store::store_event_max_seq(*store_, "orch:p1");
    ASSERT_TRUE(after);
    auto live = testing::drain(feed);
    ASSERT_EQ(live.size(), 1u) << c.what;
    // Storing shows in two places that must agree: the stream's highest number grows, and the
    // listener's copy carries a seq other than 0.
    EXPECT_EQ(*after > *before, c.stored) << c.what;
    EXPECT_EQ(live[0].seq == 0, !c.stored) << c.what;
    if (c.stored) {
      EXPECT_EQ(static_cast<std::int64_t>(live[0].seq), *after) << c.what;
    }
  }
}

// The cut starts at two steps: an empty log and a log of one are stored as they are, while the
// steps 1 to 5 leave just 5.
TEST_F(EventLog, AStoredWorkEventKeepsOnlyTheNewestStepOfItsItem) {
  auto orch = open();
  ASSERT_TRUE(orch);
  struct Case {
    std::string log;
    std::string stored_log;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {R"([{"text":"one"}])", R"([{"text":"one"}])"},
      {R"([{"text":"1"},{"text":"2"},{"text":"3"},{"text":"4"},{"text":"5"}])", R"([{"text":"5"}])"},
  };
  for (const auto& c : cases) {
    auto feed = orch->subscribe();
    orch->emit_event(ev::Work{json(R"({"id":"w1","board":"b1","log":)" + c.log + "}"), "user"});
    auto live = testing::drain(feed);
    ASSERT_EQ(live.size(), 1u);
    // The listener's item still has its full log, as the cut is made on the encoded copy and not
    // on the event itself.
    EXPECT_EQ(print_json(std::get<ev::Work>(live[0].kind).item["log"]), c.log);

    // Earlier rounds leave their rows in the stream, so the listing starts one below this event's
    // seq and takes one row. A stored event has a seq of at least 1, which keeps the unsigned
    // subtraction from wrapping.
    auto stored = orch_events_after(*store_, "orch:p1", live[0].seq - 1, 1);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const auto& item = std::get<ev::Work>(stored->front().kind).item;
    EXPECT_EQ(print_json(item), R"({"id":"w1","board":"b1","log":)" + c.stored_log + "}");
  }
}

TEST_F(EventLog, AFailedStoreWriteIsLoggedAndTheEventStillSent) {
  testing::LogCapture log;
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->subscribe();

  orch->emit_event(ev::TaskResumed{"t0"});
  // Makes every insert into the events table fail inside the store, while the orchestrator itself
  // stays as it was.
  exec("CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'events refused'); END");
  orch->emit_event(ev::TaskResumed{"t1"});
  exec("DROP TRIGGER refuse_events");
  orch->emit_event(ev::TaskResumed{"t2"});

  auto live = testing::drain(feed);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[1].seq, 0u);
  // The refused insert used up no number: t2 comes directly after t0.
  EXPECT_EQ(live[2].seq, live[0].seq + 1);

  const auto text = log.text();
  const auto first = text.find("could not store an orchestration event: ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("events refused", first), std::string::npos) << text;
  EXPECT_EQ(text.find("could not store an orchestration event: ", first + 1), std::string::npos) << text;
}

TEST_F(EventLog, AnEventThatCannotBeWrittenIsLoggedAndStillSent) {
  testing::LogCapture log;
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->subscribe();

  Post post;
  post.at = Timestamp::from_civil(12000, 1, 1);  // past what the text form holds
  orch->emit_event(ev::Posted{"s1", "t1", post});

  auto live = testing::drain(feed);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].seq, 0u);
  auto max = store::store_event_max_seq(*store_, "orch:p1");
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 0);
  EXPECT_NE(log.text().find("could not encode an orchestration event: "), std::string::npos) << log.text();
}

TEST_F(EventLog, ALaggingListenerLearnsHowManyItMissedAndGoesOn) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto slow = orch->subscribe();
  // Six more than the feed keeps, so t0 to t5 are pushed out and t6 is the oldest one left to
  // read.
  constexpr std::size_t kSent = kEventFeedCapacity + 6;
  for (std::size_t i = 0; i < kSent; ++i) orch->emit_event(ev::TaskQueued{"t" + std::to_string(i), "busy"});

  std::stop_source never;
  auto first = slow.recv(never.get_token());
  ASSERT_TRUE(std::holds_alternative<recv::Lagged>(first));
  EXPECT_EQ(std::get<recv::Lagged>(first).missed, 6u);
  auto next = slow.recv(never.get_token());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const OrchEvent>>(next));
  EXPECT_EQ(std::get<ev::TaskQueued>(std::get<std::shared_ptr<const OrchEvent>>(next)->kind).task, "t6");

  // The log itself lost nothing.
  auto stored = orch_events_after(*store_, "orch:p1", 0, 2 * kSent);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), kSent);
}

// Numbering in the store and sending to listeners are one step: a listener
// never sees a later number before an earlier one.
TEST_F(EventLog, ListenersSeeEventsOfConcurrentEmittersInSequenceOrder) {
  auto orch = open();
  ASSERT_TRUE(orch);
  constexpr std::size_t kPerEmitter = 1500;
  constexpr std::size_t kTotal = 2 * kPerEmitter;
  auto feed = orch->subscribe();
  // Filled by the listener thread alone and read after its join, so it needs no lock.
  std::vector<std::uint64_t> out_of_order;
  std::jthread listener([&] {
    std::uint64_t last = 0;
    std::size_t accounted = 0;
    std::stop_source never;
    // Missed events count as well as received ones; without them a listener that lagged would wait
    // for events that no longer come.
    while (accounted < kTotal) {
      auto got = feed.recv(never.get_token());
      if (auto* lag = std::get_if<recv::Lagged>(&got)) {
        accounted += lag->missed;
      } else if (auto* event = std::get_if<std::shared_ptr<const OrchEvent>>(&got)) {
        ++accounted;
        // Numbers must rise strictly. A jump after a lag is fine, but an event that failed to be
        // stored would carry 0 and be caught here too.
        if ((*event)->seq <= last) out_of_order.push_back((*event)->seq);
        last = (*event)->seq;
      } else {
        return;
      }
    }
  });
  {
    std::vector<std::jthread> emitters;
    for (const char* who : {"a", "b"}) {
      emitters.emplace_back([&, who] {
        for (std::size_t i = 0; i < kPerEmitter; ++i) orch->emit_event(ev::TaskResumed{who});
      });
    }
  }
  listener.join();
  EXPECT_TRUE(out_of_order.empty()) << out_of_order.size() << " events came after a higher seq";
}

TEST_F(EventLog, ProjectsSharingAStoreShareOneSequenceAndKeepTheirOwnStreams) {
  auto p1 = open("p1");
  auto p2 = open("p2");
  ASSERT_TRUE(p1 && p2);
  p1->emit_event(ev::TaskResumed{"a"});
  p2->emit_event(ev::TaskResumed{"b"});
  p1->emit_event(ev::TaskResumed{"c"});

  auto s1 = orch_events_after(*store_, "orch:p1", 0, 10);
  auto s2 = orch_events_after(*store_, "orch:p2", 0, 10);
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->size(), 2u);
  ASSERT_EQ(s2->size(), 1u);
  EXPECT_EQ((*s1)[0].seq + 1, (*s2)[0].seq);
  // The three emits take neighbouring numbers n, n+1 and n+2; p1 lists n and n+2, and p2 lists
  // n+1.
  EXPECT_EQ((*s2)[0].seq + 1, (*s1)[1].seq);
  EXPECT_EQ((*s2)[0].project, "p2");
}

TEST_F(EventLog, NumberingGoesOnAboveEverythingStoredAfterReopening) {
  std::uint64_t last = 0;
  {
    auto orch = open();
    ASSERT_TRUE(orch);
    auto feed = orch->subscribe();
    orch->emit_event(ev::TaskResumed{"a"});
    orch->emit_event(ev::TaskResumed{"b"});
    last = testing::drain(feed).back().seq;
  }
  // With the rows gone, a numbering taken from the highest row left would begin again and hand out
  // numbers that a listener has already seen.
  exec("DELETE FROM events");
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->subscribe();
  orch->emit_event(ev::TaskResumed{"c"});
  EXPECT_GT(testing::drain(feed).front().seq, last);
}

TEST_F(EventLog, TheFeedClosesWhenTheLastReferenceGoes) {
  auto orch = open();
  ASSERT_TRUE(orch);
  auto feed = orch->subscribe();
  orch->emit_event(ev::TaskResumed{"a"});
  orch.reset();

  std::stop_source never;
  // An event sent before the feed closed is still delivered; the closing is reported after it.
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<const OrchEvent>>(feed.recv(never.get_token())));
  EXPECT_TRUE(std::holds_alternative<recv::Closed>(feed.recv(never.get_token())));
}

TEST_F(EventLog, AStoredRowThatDoesNotReadFailsTheListing) {
  // Appended straight to the store, past the event encoder, since an OrchEvent cannot hold an
  // unknown type.
  ASSERT_TRUE(store::store_event_append(*store_, "orch:p1", json(R"({"seq":0,"at_ms":1,"project":"p1","type":"x"})")));
  auto stored = orch_events_after(*store_, "orch:p1", 0, 10);
  // One row that cannot be read fails the whole listing instead of being left out of it.
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, OrchErrorKind::Json);
  EXPECT_NE(stored.error().message.find("unknown variant `x`"), std::string::npos) << stored.error().message;
}

}  // namespace
}  // namespace qiv::orchestrate

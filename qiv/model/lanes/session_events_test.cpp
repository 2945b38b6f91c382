/*
 * Checks lane events at two levels: their JSON text, written and read back, and their path from a
 * lane to its snapshot and observer. The lane tests share a fixture whose table runs on a manual
 * clock, an in-memory store and a scripted back end, which makes times and vendor ids predictable.
 * Some tests call emit directly, others go through ask so that the events come from whole turns.
 * The last one stops a call that the back end is holding and follows the release through the
 * record, the store, the events and the vendor close.
 */
#include "qiv/model/lanes/session_events.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/model/lanes/lane_test_support.hpp"

namespace qiv::model {
namespace {

using namespace lanes_test;

TEST(LaneEvents, JsonForms) {
  struct Case {
    SessionEvent event;
    const char* text;
  };
  const Case cases[] = {
      {{"session/c1", std::nullopt, 0, 5, SessionOpened{OpenReason::first, 12}},
       R"({"lane":"session/c1","vendor":null,"context_tokens":0,"at_ms":5,"kind":"opened","reason":"first","sent_tokens":12})"},
      {{"agent/a1", "v2", 300, 6, SessionResumed{40, 260}},
       R"({"lane":"agent/a1","vendor":"v2","context_tokens":300,"at_ms":6,"kind":"resumed","sent_tokens":40,"saved_tokens":260})"},
      {{"session/c1", std::nullopt, 0, 7, SessionFailed{"claude is overloaded: busy"}},
       R"({"lane":"session/c1","vendor":null,"context_tokens":0,"at_ms":7,"kind":"failed","error":"claude is overloaded: busy"})"},
      {{"session/c1", std::nullopt, 0, 8, SessionReleased{"idle"}},
       R"({"lane":"session/c1","vendor":null,"context_tokens":0,"at_ms":8,"kind":"released","reason":"idle"})"},
  };
  for (const auto& c : cases) {
    // The text is compared exactly, so a changed key order or a null vendor left out fails here.
    EXPECT_EQ(rec::write_text(c.event), c.text);
    auto back = rec::read_text<SessionEvent>(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.event) << c.text;
  }
}

class LaneObserverTest : public ::testing::Test {
 protected:
  // Replaces table_ with one on an empty store, so no record carries over. The lane gets whatever
  // backend_ holds now; a test that swaps the back end must do so first.
  SharedLane open_lane(LaneSettings settings = {}) {
    table_ = make_table(clock_, std::make_shared<MemoryLaneStore>(), settings);
    return table_->find_or_open("session/c1", backend_, {});
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  SharedLaneTable table_;
};

TEST_F(LaneObserverTest, LastEventIsKeptWithoutAnObserver) {
  auto lane = open_lane();
  EXPECT_FALSE(lane->snapshot().last_event);
  lane->emit(SessionReleased{"one"});
  clock_->advance(std::chrono::milliseconds(250));
  lane->emit(SessionReleased{"two"});
  auto last = lane->snapshot().last_event;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, SessionEventKind(SessionReleased{"two"}));
  // The start time plus the 250 ms advanced between the two emits.
  EXPECT_EQ(last->at_ms, 1'700'000'000'250U);
  EXPECT_EQ(last->lane, "session/c1");
}

TEST_F(LaneObserverTest, EventsGoToTheCurrentObserverOnly) {
  auto lane = open_lane();
  EventLog first, second;
  lane->set_observer(first.observer());
  lane->emit(SessionReleased{"a"});
  lane->set_observer(second.observer());
  lane->emit(SessionReleased{"b"});
  EXPECT_EQ(first.kinds(), (std::vector<std::string>{"released a"}));
  EXPECT_EQ(second.kinds(), (std::vector<std::string>{"released b"}));
}

TEST_F(LaneObserverTest, ObserverMayReadTheLane) {
  auto lane = open_lane();
  std::optional<SessionSnapshot> seen;
  // Reading the lane inside the callback works because emit has let go of its locks by then.
  lane->set_observer(std::make_shared<SessionObserver>([&](const SessionEvent&) { seen = lane->snapshot(); }));
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hi")}, {}, {}));
  ASSERT_TRUE(seen);
  // The observer already sees the event it is being given.
  ASSERT_TRUE(seen->last_event);
  EXPECT_EQ(seen->vendor, "v1");
}

TEST_F(LaneObserverTest, EventCarriesTheRecordAtEmission) {
  auto lane = open_lane();
  EventLog log;
  lane->set_observer(log.observer());
  ASSERT_TRUE(lane->ask("sys", std::vector{user("hello")}, {}, {}));
  auto events = log.all();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].vendor, "v1");
  // Equal to the record after the turn, so the event was made once the turn's tokens were in.
  EXPECT_EQ(events[0].context_tokens, lane->record().context_tokens);
  EXPECT_EQ(events[0].at_ms, clock_->unix_ms());
}

// A call stopped while the back end runs: the guard releases the lane.
TEST_F(LaneObserverTest, AbandonedCallReleasesTheLane) {
  for (bool keep_files : {false, true}) {
    SCOPED_TRACE(keep_files ? "keep files" : "close files");
    // A new back end each round starts the vendor ids at v1 and the call count at zero again.
    backend_ = std::make_shared<FakeBackend>();
    LaneSettings settings;
    settings.keep_files = keep_files;
    auto lane = open_lane(settings);
    ASSERT_TRUE(lane->ask("sys", std::vector{user("one")}, {}, {}));  // opens v1
    EventLog log;
    lane->set_observer(log.observer());

    backend_->hold();
    std::stop_source stop;
    ReplyResult result;
    std::jthread caller([&] { result = lane->ask("sys", std::vector{user("one"), user("two")}, {}, stop.get_token()); });
    // The opening was call one, so a count of two means the second ask is inside the back end,
    // with its guard armed. A stop requested sooner could end the ask before there is anything to
    // release.
    ASSERT_TRUE(backend_->wait_calls(2));
    EXPECT_TRUE(lane->busy());
    stop.request_stop();
    // The caller thread writes result without a lock, so it may be read only after the join.
    caller.join();

    ASSERT_FALSE(result);
    EXPECT_TRUE(is_cancelled(result.error()));
    const LaneRecord record = lane->record();
    EXPECT_FALSE(record.vendor);
    EXPECT_EQ(record.reopen, OpenReason::cancelled);
    EXPECT_FALSE(record.in_flight);
    EXPECT_EQ(record.turns, 0U);
    EXPECT_EQ(record.context_tokens, 0U);
    EXPECT_TRUE(record.seen.empty());
    EXPECT_FALSE(lane->busy());
    EXPECT_EQ(table_->store()->load("session/c1"), record);
    EXPECT_EQ(log.kinds(), (std::vector<std::string>{"released cancelled"}));

    if (keep_files) {
      table_.reset();  // joins any background work the lane might have started
      EXPECT_TRUE(backend_->closes().empty());
    } else {
      // The close runs on a background thread and may come after ask has returned, hence the wait.
      ASSERT_TRUE(backend_->wait_closes(1));
      EXPECT_EQ(backend_->closes(), (std::vector<std::string>{"v1"}));
    }
    // The lane is usable again and opens afresh, saying why.
    backend_->release();
    ASSERT_TRUE(lane->ask("sys", std::vector{user("three")}, {}, {}));
    // The reason comes from the record's reopen field, which the release set.
    EXPECT_EQ(log.kinds().back(), "opened cancelled");
  }
}

}  // namespace
}  // namespace qiv::model

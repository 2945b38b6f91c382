/*
 * Drives the recorder with a manual clock and a real store, and checks the stored row after each
 * step. send() puts an event through the live record and then the recorder, as a running turn
 * does, and stored_events() reads back how many events the row holds. Since a save writes the
 * whole live record, that count tells which event caused the last save. The tests cover timing,
 * levels, closing, failed writes and pruning.
 */
#include "qiv/interact/turn/trace_recorder.hpp"

#include <gtest/gtest.h>

#include "qiv/core/log.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

namespace event = runtime::event;

class TraceRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
    control_ = TurnControl::make(clock_);
    control_->live()->input = "hi";
    control_->live()->live = true;
  }

  // Turn 3 is also the default index of stored_events(), and the two have to stay the same.
  TurnTraceRecorder recorder(TraceLevel level = TraceLevel::full) {
    return TurnTraceRecorder(store_, "c1", 3, level, clock_);
  }

  void send(TurnTraceRecorder& r, runtime::HarnessEvent e) {
    // The live record has to get the event first: on_event stores that record as it stands, so in
    // the other order the row would lack the event that caused the save.
    control_->note_event(e);
    r.on_event(e, *control_);
  }

  // The number of events in the stored trace, or none when there is none.
  std::optional<std::size_t> stored_events(std::uint32_t index = 3) {
    auto trace = store::store_turn_trace_get(*store_, "c1", index);
    // An error from the store fails the test, while a missing row is a valid result and gives
    // none.
    EXPECT_TRUE(trace);
    if (!trace || !*trace) return std::nullopt;
    return (**trace)["events"].size();
  }

  // Declared before store_, so it is destroyed after the fixture has let go of the store inside
  // it.
  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<TurnControl> control_;
};

TEST_F(TraceRecorder, ModelCallsAloneNeverStore) {
  auto r = recorder();
  send(r, event::ModelCall{"reason", "mock:m", {}, 10, std::nullopt, 0});
  send(r, event::Context{});
  EXPECT_FALSE(stored_events());
  send(r, event::Plan{{"a"}});
  // The plan is the first event to cause a save, and the row then also holds the model call and
  // the context report before it.
  EXPECT_EQ(stored_events(), 3u);
}

TEST_F(TraceRecorder, DueEventsStoreAtMostOnceASecond) {
  auto r = recorder();
  send(r, event::Step{1});
  EXPECT_EQ(stored_events(), 1u);
  // Ten steps of 50 ms reach only 500 ms after the first save, so no delta is stored and the row
  // still holds the step alone.
  for (int i = 0; i < 10; ++i) {
    clock_->advance(std::chrono::milliseconds(50));
    send(r, event::TextDelta{"x"});
  }
  EXPECT_EQ(stored_events(), 1u);
  clock_->advance(std::chrono::milliseconds(100));  // 600 ms after the last save
  send(r, event::Answer{"done", false});             // an answer stores at once
  EXPECT_EQ(stored_events(), 3u);                    // the step, the ten deltas as one, the answer
  // The answer's save restarted the second. At 999 ms "y" is too early; one millisecond later the
  // full second has passed and "z" is saved.
  clock_->advance(std::chrono::milliseconds(999));
  send(r, event::TextDelta{"y"});
  EXPECT_EQ(stored_events(), 3u);
  clock_->advance(std::chrono::milliseconds(1));
  send(r, event::TextDelta{"z"});
  // "y" and "z" join into one delta after the answer, which makes four events.
  EXPECT_EQ(stored_events(), 4u);
  auto trace = store::store_turn_trace_get(*store_, "c1", 3);
  ASSERT_TRUE(trace && *trace);
  EXPECT_EQ((**trace)["live"], true);
}

TEST_F(TraceRecorder, SummaryDropsDeltasAndToolInputs) {
  auto r = recorder(TraceLevel::summary);
  // The clock stands still here. The delta saves as the first event, the tool call comes too soon
  // to save, and the answer writes the row that is checked.
  send(r, event::TextDelta{"x"});
  send(r, event::ToolCall{"c1", "files.read", Json{{"path", "a.md"}}});
  send(r, event::Answer{"done", false});
  auto trace = store::store_turn_trace_get(*store_, "c1", 3);
  ASSERT_TRUE(trace && *trace);
  const auto& events = (**trace)["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"]["type"], "tool_call");
  EXPECT_EQ(events[0]["event"]["input"], Json::object());
  EXPECT_EQ(events[0]["event"]["action"], "files.read");
}

// Once the closing records have begun, the final save (in the same commit)
// stores what the running saves would have; a turn that is not recorded
// gets the held-back save from its live record.
TEST_F(TraceRecorder, AfterClosingBeganTheFinalSaveStoresTheEnd) {
  struct Case {
    const char* name;
    bool recorded;
    bool event_after_closing;
    std::optional<std::size_t> stored;  // events in the stored trace at the end
  };
  const Case cases[] = {
      {"recorded: the final record", true, true, 3u},
      {"not recorded: the held-back save", false, true, 3u},
      {"not recorded, nothing held back", false, false, 2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share turn 3, so the row and the live events of the case before have to go first.
    store::testing::RawDb(store_->root() / "meta.db").exec("DELETE FROM turn_traces");
    control_->live()->events.clear();
    auto r = recorder();
    send(r, event::Step{1});
    event::ToolResult result;
    result.id = "c1";
    result.action = "files.read";
    result.ok = true;
    send(r, result);
    // The step saves as the first event and the tool result saves at once, though no time has
    // passed.
    ASSERT_EQ(stored_events(), 2u);
    r.closing();
    if (c.event_after_closing) {
      send(r, event::Answer{"done", false});
      EXPECT_EQ(stored_events(), 2u);  // held back
    }
    if (c.recorded)
      r.save_final(*control_->live());
    else
      r.save_pending(*control_);
    EXPECT_EQ(stored_events(), c.stored);
    // The flag is clear by now in all three cases, so this call returns without writing.
    r.save_pending(*control_);  // at most once
    EXPECT_EQ(stored_events(), c.stored);
  }
}

// At this level on_event still runs its timing, but save_live gets no record to write and
// save_final returns early.
TEST_F(TraceRecorder, OffStoresNothing) {
  auto r = recorder(TraceLevel::none);
  send(r, event::Answer{"done", false});
  r.save_final(*control_->live());
  EXPECT_FALSE(stored_events());
}

TEST_F(TraceRecorder, AFailedSaveIsLoggedAndTheTurnGoesOn) {
  qiv::testing::TempDir logs;
  ASSERT_TRUE(qiv::testing::redirect_log(logs.path()));
  log::set_filter("warn");
  // Dropping the table behind the store's back makes each trace write fail while the rest of the
  // store stays usable.
  store::testing::RawDb(store_->root() / "meta.db").exec("DROP TABLE turn_traces");
  auto r = recorder();
  // Both events are of the kind saved at once, so the unmoved clock does not hold back the second
  // and two failures are logged.
  send(r, event::Answer{"done", false});
  send(r, event::Cancelled{});
  log::flush();
  const auto text = qiv::testing::read_file(logs / "qiv.log");
  std::size_t count = 0;
  for (auto at = text.find("a running turn's trace was not saved: "); at != std::string::npos;
       at = text.find("a running turn's trace was not saved: ", at + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  // The live record keeps both events even though neither save succeeded.
  EXPECT_EQ(control_->live()->events.size(), 2u);
}

TEST(TraceLevels, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    TraceLevel want;
  };
  for (const auto& c : {Case{std::nullopt, TraceLevel::full}, Case{"summary", TraceLevel::summary},
                        Case{"off", TraceLevel::none}, Case{"Summary", TraceLevel::full},
                        Case{"OFF", TraceLevel::full}, Case{"", TraceLevel::full}}) {
    model::MapEnvironment env;
    // An unset variable and an empty one are separate cases, and both give full.
    if (c.value) env.set("QIV_TRACE", *c.value);
    EXPECT_EQ(turn_trace_level(env), c.want) << c.value.value_or("(unset)");
  }
}

TEST_F(TraceRecorder, TheFinalWriteKeepsTheNewest1001Traces) {
  TurnRecord record{.input = "q", .events = {}, .elapsed_ms = 5, .cancelled = false, .error = std::nullopt,
                    .live = false};
  TurnTraceRecorder(store_, "c1", 0, TraceLevel::full, clock_).save_final(record);
  // Turn 0 is exactly 1,000 turns older than turn 1000 and stays. Saving turn 1001 makes it 1,001
  // turns older, and it is removed.
  TurnTraceRecorder(store_, "c1", 1000, TraceLevel::full, clock_).save_final(record);
  auto kept = store::store_turn_trace_get(*store_, "c1", 0);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  TurnTraceRecorder(store_, "c1", 1001, TraceLevel::full, clock_).save_final(record);
  auto gone = store::store_turn_trace_get(*store_, "c1", 0);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto last = store::store_turn_trace_get(*store_, "c1", 1001);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((**last)["live"], false);
  EXPECT_TRUE((**last)["error"].is_null());
}

}  // namespace
}  // namespace qiv::interact

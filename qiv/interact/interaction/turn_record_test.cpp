/*
 * Checks the stored form of a turn record and of a trace line as exact JSON text, so key order and
 * null or missing keys count as much as the values. The merging of streamed text is checked
 * separately: events go in through TurnRecord::add, and the resulting list is compared as short
 * strings.
 */
#include "qiv/interact/interaction/turn_record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"

namespace qiv::interact {
namespace {

namespace event = runtime::event;

// With nothing added, the list is written as an empty array and the error as null; neither key is
// dropped.
TEST(TurnRecord, WritesAllSixKeysInOrderWithNullError) {
  TurnRecord record;
  record.input = "hi";
  record.live = true;
  EXPECT_EQ(rec::write_text(record),
            R"({"input":"hi","events":[],"elapsed_ms":0,"cancelled":false,"error":null,"live":true})");
}

TEST(TurnRecord, EachEventCarriesItsTimeAndTheLastTimeIsTheRunningTime) {
  TurnRecord record;
  record.input = "go";
  record.add({.at_ms = 5, .event = event::Step{1}});
  record.add({.at_ms = 40, .event = event::Cancelled{}});
  // add() touches only the events and the running time, so the way the turn ended is set by hand.
  record.cancelled = true;
  record.error = "stopped";
  EXPECT_EQ(record.elapsed_ms, 40u);
  const std::string text = rec::write_text(record);
  EXPECT_EQ(text,
            R"({"input":"go","events":[{"at_ms":5,"event":{"type":"step","index":1}},)"
            R"({"at_ms":40,"event":{"type":"cancelled"}}],"elapsed_ms":40,"cancelled":true,)"
            R"("error":"stopped","live":false})");
  // The record is read back and written again; comparing the two texts needs no equality operator
  // on the record.
  auto back = rec::read_text<TurnRecord>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(rec::write_text(*back), text);
}

// Each item as "kind text@at_ms", to compare a whole list at once.
std::vector<std::string> items_of(const TurnRecord& record) {
  std::vector<std::string> out;
  for (const auto& timed : record.events) {
    std::string item;
    if (const auto* delta = std::get_if<event::TextDelta>(&timed.event)) {
      item = "delta " + delta->text;
    } else if (const auto* withdrawn = std::get_if<event::TextWithdrawn>(&timed.event)) {
      item = "withdrawn " + withdrawn->text;
    } else if (std::holds_alternative<event::ToolCall>(timed.event)) {
      item = "call";
    } else {
      item = "other";
    }
    out.push_back(item + "@" + std::to_string(timed.at_ms));
  }
  return out;
}

TEST(TurnRecord, StreamedTextIsMergedAsItArrives) {
  // Used in the rows as an event that is not text, which ends a run of deltas.
  const runtime::HarnessEvent call = event::ToolCall{"c1", "files.read", Json::object()};
  struct Case {
    const char* name;
    std::vector<runtime::HarnessEvent> events;  // added at 1, 2, 3, ...
    std::vector<std::string> items;
  };
  // The number after "@" is the event's position in the input, so a gap shows what was merged or
  // removed. For "Hel", "lo" and a withdrawal of "lo", the second delta joins the first at 1, the
  // cut leaves "Hel", and the withdrawal is stored at 3. In the row with "zz" the run does not end
  // in that text, so nothing is cut, yet the withdrawal is kept.
  const Case cases[] = {
      {"three deltas in a row are one item at the first one's moment",
       {event::TextDelta{"Hel"}, event::TextDelta{"lo"}, event::TextDelta{" you"}},
       {"delta Hello you@1"}},
      {"a delta after a tool call starts a new item",
       {event::TextDelta{"a"}, call, event::TextDelta{"b"}, event::TextDelta{"c"}},
       {"delta a@1", "call@2", "delta bc@3"}},
      {"a withdrawal cuts its text from the end of the run",
       {event::TextDelta{"Hel"}, event::TextDelta{"lo"}, event::TextWithdrawn{"lo"}},
       {"delta Hel@1", "withdrawn lo@3"}},
      {"a withdrawal of the whole run leaves only the withdrawal",
       {event::TextDelta{"ab"}, event::TextDelta{"cd"}, event::TextWithdrawn{"abcd"}},
       {"withdrawn abcd@3"}},
      {"a withdrawal that does not end the run leaves it as it was",
       {event::TextDelta{"abc"}, event::TextWithdrawn{"zz"}},
       {"delta abc@1", "withdrawn zz@2"}},
      {"a withdrawal after another event cuts nothing",
       {event::TextDelta{"ab"}, call, event::TextWithdrawn{"ab"}},
       {"delta ab@1", "call@2", "withdrawn ab@3"}},
      {"a delta after a withdrawal starts a new item",
       {event::TextDelta{"ab"}, event::TextWithdrawn{"ab"}, event::TextDelta{"c"}, event::TextDelta{"d"}},
       {"withdrawn ab@2", "delta cd@3"}},
      {"other events are kept one by one", {event::Step{1}, call, call}, {"other@1", "call@2", "call@3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRecord record;
    std::uint64_t at = 0;
    // The first event comes at 1, and at ends up holding the time of the last one for the check
    // below.
    for (const auto& e : c.events) record.add({.at_ms = ++at, .event = e});
    EXPECT_EQ(items_of(record), c.items);
    EXPECT_EQ(record.elapsed_ms, at);  // merged or not, the last event sets the running time
  }
}

// An unset detail or call is left out, unlike the turn record's error, which is written as null.
TEST(TraceEntry, OptionalKeysLeftOutAndCallSitsBeforeTone) {
  struct Case {
    EntryKind kind;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> call;
    Tone tone;
    std::string_view json;
  };
  // The last row has both optional keys and so fixes their places: detail after text, then call,
  // then tone.
  const Case cases[] = {
      {EntryKind::note, {}, {}, Tone::normal, R"({"at_ms":1,"step":2,"kind":"note","text":"t","tone":"normal"})"},
      {EntryKind::tool_call, {}, 3, Tone::accent,
       R"({"at_ms":1,"step":2,"kind":"tool_call","text":"t","call":3,"tone":"accent"})"},
      {EntryKind::approval_asked, "d", 3, Tone::warning,
       R"({"at_ms":1,"step":2,"kind":"approval_asked","text":"t","detail":"d","call":3,"tone":"warning"})"},
  };
  for (const auto& c : cases) {
    TraceEntry entry;
    entry.at_ms = 1;
    entry.step = 2;
    entry.kind = c.kind;
    entry.text = "t";
    entry.detail = c.detail;
    entry.call = c.call;
    entry.tone = c.tone;
    EXPECT_EQ(rec::write_text(entry), c.json);
  }
}

}  // namespace
}  // namespace qiv::interact

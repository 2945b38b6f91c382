#include "qiv/interact/interaction/turn_record.hpp"

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"

namespace qiv::interact {
namespace {

namespace event = runtime::event;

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
  record.cancelled = true;
  record.error = "stopped";
  EXPECT_EQ(record.elapsed_ms, 40u);
  const std::string text = rec::write_text(record);
  EXPECT_EQ(text,
            R"({"input":"go","events":[{"at_ms":5,"event":{"type":"step","index":1}},)"
            R"({"at_ms":40,"event":{"type":"cancelled"}}],"elapsed_ms":40,"cancelled":true,)"
            R"("error":"stopped","live":false})");
  auto back = rec::read_text<TurnRecord>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(rec::write_text(*back), text);
}

TEST(TraceEntry, OptionalKeysLeftOutAndCallSitsBeforeTone) {
  struct Case {
    EntryKind kind;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> call;
    Tone tone;
    std::string_view json;
  };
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

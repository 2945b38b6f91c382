// Stored turn records and the nested parts of stored records read from JSON.
#include "qiv/ui/chat/turn_record_reader.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

// The smallest timed event the cases need, spliced into both the input and the expected text.
const char* kEvent = R"({"at_ms":5,"event":{"type":"step","index":1}})";

// Reduces a read to one string. A record that reads is written out again with all six keys, which
// makes the filled-in defaults visible, and a refused one gives "error " and its message.
std::string read_outcome(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return "bad json";
  auto read = turn_record_from_json(*parsed);
  if (!read) return "error " + read.error().message;
  return rec::write_text(*read);
}

TEST(TurnRecordReader, ObjectAndArrayForms) {
  const std::string events = std::string("[") + kEvent + "]";
  struct Case {
    std::string json, want;
  };
  // The unknown key "later" is dropped. In the array form `["hi",[],3]` takes defaults for the
  // last three fields, two elements are too few and seven too many. A wrong type, a negative or a
  // fractional time is refused, never coerced. A bare "error" accepts any message, while a longer
  // text must match exactly.
  const std::vector<Case> cases = {
      {R"({"input":"hi","events":[],"elapsed_ms":0})",
       R"({"input":"hi","events":[],"elapsed_ms":0,"cancelled":false,"error":null,"live":false})"},
      {R"({"input":"hi","events":)" + events + R"(,"elapsed_ms":7,"cancelled":true,"error":null,"live":true,"later":1})",
       R"({"input":"hi","events":)" + events + R"(,"elapsed_ms":7,"cancelled":true,"error":null,"live":true})"},
      {R"({"input":"hi","events":[],"elapsed_ms":0,"error":"boom"})",
       R"({"input":"hi","events":[],"elapsed_ms":0,"cancelled":false,"error":"boom","live":false})"},
      {R"(["hi",[],3])", R"({"input":"hi","events":[],"elapsed_ms":3,"cancelled":false,"error":null,"live":false})"},
      {R"(["hi",[],3,true,"e",true])", R"({"input":"hi","events":[],"elapsed_ms":3,"cancelled":true,"error":"e","live":true})"},
      {R"({"input":"hi","events":[],"elapsed_ms":0,"error":3})", "error"},
      {R"({"input":"hi","elapsed_ms":0})", "error missing field `events`"},
      {R"({"elapsed_ms":0})", "error missing field `input`"},
      {R"({"input":"hi","events":[],"elapsed_ms":-1})", "error"},
      {R"({"input":"hi","events":[],"elapsed_ms":1.5})", "error"},
      {R"({"input":"hi","events":{},"elapsed_ms":0})", "error"},
      {R"(["hi",[]])", "error invalid length 2, expected struct TurnRecord with 6 elements"},
      {R"(["hi",[],3,false,null,false,1])", "error"},
      {R"({"input":"hi","events":[{"event":{"type":"step","index":1}}],"elapsed_ms":0})", "error missing field `at_ms`"},
      {R"({"input":"hi","events":[{"at_ms":1}],"elapsed_ms":0})", "error missing field `event`"},
      {"null", "error"},
      {R"("text")", "error"},
  };
  for (const auto& c : cases) {
    const std::string got = read_outcome(c.json);
    if (c.want == "error") {
      EXPECT_TRUE(got.starts_with("error")) << c.json << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

// Row 0 is complete, row 1 lacks `events` and `elapsed_ms`, and row 2 was never stored. The last
// two give the same none, so a caller cannot tell damage from absence.
TEST(TurnRecordReader, AStoredTurnReadsBackAndAnUnreadableOneIsNone) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir.path() / "store");
  ASSERT_TRUE(store);
  interact::TurnRecord record;
  record.input = "go";
  record.add({.at_ms = 4, .event = runtime::event::Step{1}});
  ASSERT_TRUE(store::store_turn_trace_put(**store, "s", 0, rec::write_value(record)));
  ASSERT_TRUE(store::store_turn_trace_put(**store, "s", 1, Json{{"input", "x"}}));
  auto back = load_turn_record(**store, "s", 0);
  ASSERT_TRUE(back);
  // Comparing the written text covers every key of the record, events included.
  EXPECT_EQ(rec::write_text(*back), rec::write_text(record));
  EXPECT_FALSE(load_turn_record(**store, "s", 1));
  EXPECT_FALSE(load_turn_record(**store, "s", 2));
}

TEST(NestedReaders, PositionalRuleBindings) {
  struct Case {
    std::string json, want;
  };
  // The second element may be null or a number up to 4294967295, the largest 32-bit value; one
  // more is refused, as are a negative number and text. The third reads as an object or as a pair.
  // The length in the message is not the array's size: `["r"]` has one element and reports 2.
  const std::vector<Case> cases = {
      {R"(["r",null,{"scope":"project","id":"p"}])", "ok"},
      {R"(["r",4294967295,["agent","a"]])", "ok"},
      {R"(["r",4294967296,["agent","a"]])", "error"},
      {R"(["r",-1,["agent","a"]])", "error"},
      {R"(["r","1",["agent","a"]])", "error"},
      {R"([1,null,["agent","a"]])", "error"},
      {R"([])", "error invalid length 0, expected struct RuleBinding with 3 elements"},
      {R"(["r"])", "error invalid length 2, expected struct RuleBinding with 3 elements"},
      {R"(["r",null,["agent","a"],4])", "error invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The parse result is used unchecked, so each case has to be valid JSON; only its shape may be
    // wrong.
    auto read = rec::read<orchestrate::RuleBinding>(*parse_json(c.json));
    const std::string got = read ? "ok" : "error " + read.error().message;
    if (c.want == "error") {
      EXPECT_TRUE(got.starts_with("error")) << c.json << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace qiv::ui

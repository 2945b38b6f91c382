// The one call of a held chat picked out of the trace its holding runtime
// answered.
#include "qiv/ui/places/held/held_call.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/trace.hpp"

namespace qiv::ui {
namespace {

using orchestrate::CallView;
using orchestrate::EntryKind;
using orchestrate::Trace;
using orchestrate::TraceEntry;

// Builds calls numbered 0, 3 and 3 with the ids `c0`, `c3-1` and `c3-2`; the suffix is how many
// calls were there before, which tells the two calls numbered 3 apart.
Json trace_json() {
  Trace trace;
  trace.input = "fix it";
  for (std::uint64_t n : {0u, 3u, 3u}) {
    CallView call;
    call.n = n;
    call.id = "c" + std::to_string(n) + (trace.calls.empty() ? "" : "-" + std::to_string(trace.calls.size()));
    call.action = "shell";
    call.invocation = "inv-" + std::to_string(n);
    trace.calls.push_back(call);
  }
  // The line without a call number must turn up in no answer, not even in that of call 0.
  for (std::optional<std::uint64_t> n : {std::optional<std::uint64_t>(3), std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                         std::optional<std::uint64_t>(3)}) {
    TraceEntry entry;
    entry.kind = EntryKind::tool_call;
    entry.text = "line";
    entry.call = n;
    trace.entries.push_back(entry);
  }
  return rec::try_write_value(trace).value();
}

TEST(HeldCallDetail, PicksTheFirstCallOfTheNumberWithItsLines) {
  const Json trace = trace_json();
  // The number 3 gives the first of its two calls and both lines marked 3. A missing `n`, 3.0, -2,
  // 2.5 and the text "3" are no whole number of zero or more, so they give call 0 with its one
  // line.
  const struct {
    Json params;
    std::string id;  // empty: the error below
    std::string error;
    std::size_t entries;
  } cases[] = {
      {Json{{"n", 3}}, "c3-1", "", 2},
      {Json::object(), "c0", "", 1},
      {Json{{"n", 3.0}}, "c0", "", 1},
      {Json{{"n", -2}}, "c0", "", 1},
      {Json{{"n", 2.5}}, "c0", "", 1},
      {Json{{"n", "3"}}, "c0", "", 1},
      {Json{{"n", 7}}, "", "no call #7", 0},
  };
  for (const auto& c : cases) {
    auto answer = held_call_detail(trace, c.params);
    if (c.id.empty()) {
      ASSERT_FALSE(answer) << c.params.dump();
      EXPECT_EQ(answer.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(answer) << c.params.dump() << answer.error().message;
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    // Compared in order, so the answer has to keep its fields in the order they were set.
    EXPECT_EQ(keys, (std::vector<std::string>{"call", "invocation", "entries"}));
    EXPECT_EQ((*answer)["call"]["id"], c.id) << c.params.dump();
    EXPECT_TRUE((*answer)["invocation"].is_null());
    EXPECT_TRUE((*answer)["call"].contains("invocation"));  // kept inside the call
    EXPECT_EQ((*answer)["entries"].size(), c.entries) << c.params.dump();
  }
}

TEST(HeldCallDetail, ANullTraceAnUnreadableOneAndAFailedForwardAreAnswered) {
  auto none = held_call_detail(Json(), Json{{"n", 4}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no call #4");

  // A text where the list of calls belongs makes the trace reader fail. Its wording is left open,
  // but it must not be mistaken for the missing call, which would be number 0 with these empty
  // params.
  auto bad = held_call_detail(Json{{"calls", "no"}}, Json::object());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
  EXPECT_NE(bad.error().message, "no call #0");

  // The forward's own message has to come through, not "no call #1".
  auto failed = held_call_detail(std::unexpected(ui_refusal("Studio is not answering")), Json{{"n", 1}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Studio is not answering");
}

// A line the holding runtime sends without its tone is a plain one, in the
// object form and in the array form that ends before it.
TEST(HeldCallDetail, ALineWithoutItsToneReadsAsNormal) {
  Json trace = trace_json();
  // Both lines belong to call 3: the first is an object without `tone`, the second an array read
  // by position whose last item is the call number.
  trace["entries"] = Json::array({Json{{"at_ms", 1}, {"step", 1}, {"kind", "tool_call"}, {"text", "ran"}, {"call", 3}},
                                  Json::array({2, 1, "tool_result", "done", nullptr, 3})});
  auto answer = held_call_detail(trace, Json{{"n", 3}});
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ((*answer)["entries"].size(), 2u);
  for (const Json& entry : (*answer)["entries"]) EXPECT_EQ(entry["tone"], "normal") << entry.dump();
  EXPECT_EQ((*answer)["entries"][1]["text"], "done");

  // The whole trace is read before its lines are picked, so an unknown tone fails the answer even
  // on this line, which names no call.
  trace["entries"] = Json::array({Json{{"at_ms", 1}, {"step", 1}, {"kind", "tool_call"}, {"text", "ran"}, {"tone", "loud"}}});
  EXPECT_FALSE(held_call_detail(trace, Json{{"n", 3}})) << "a tone that is none of the six is still refused";
}

}  // namespace
}  // namespace qiv::ui

/*
 * Checks the reply schemas as printed JSON and the reader through whole answers. The schema tests
 * compare exact text, so key order matters as much as content, and they push each size counter to
 * its limit and one past it. The reader tests feed parsed answers through read_structured_reply
 * with a local counter, whose value carries over between calls within a test and so decides the
 * expected ids. Small helpers build the JSON values and tool definitions.
 */
#include "qiv/model/reply/reply_schema.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/log_capture.hpp"

namespace qiv::model::reply {
namespace {

Json j(std::string_view text) {
  auto parsed = parse_json(text);
  // EXPECT_TRUE records the failure without leaving the function, so the return below has to cope
  // with a failed parse and gives null.
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

ToolDef tool(std::string name, std::string_view parameters) { return ToolDef{std::move(name), "", j(parameters)}; }

TEST(ReplySchema, FixedSchemasAreTheirTextsByteForByte) {
  // Both sizes agree because the texts differ only in the type of `arguments`, and "object" and
  // "string" are equally long.
  EXPECT_EQ(kOpenReplySchemaText.size(), 372u);
  EXPECT_EQ(kLegacyReplySchemaText.size(), 372u);
  const auto open = open_reply_schema();
  const auto legacy = legacy_reply_schema();
  EXPECT_EQ(print_json(open.schema), kOpenReplySchemaText);
  EXPECT_EQ(print_json(legacy.schema), kLegacyReplySchemaText);
  EXPECT_FALSE(open.typed);
  EXPECT_TRUE(legacy.plans.empty());
}

TEST(ReplySchema, TypedSchemaNamesEachToolOnce) {
  EXPECT_EQ(print_json(typed_reply_schema({}).schema), kLegacyReplySchemaText);
  EXPECT_FALSE(typed_reply_schema({}).typed);

  // The two definitions of "ping" disagree about `x`. The expected text has empty properties,
  // which shows that the first one was kept, and `items` holds the variant itself because only one
  // is left.
  const auto one = typed_reply_schema({tool("ping", R"({"type":"object","additionalProperties":false})"),
                                       tool("ping", R"({"type":"object","properties":{"x":{"type":"string"}}})")});
  ASSERT_TRUE(one.typed);
  EXPECT_EQ(print_json(one.schema),
            R"({"type":"object","additionalProperties":false,"properties":{"action":{"type":"string","enum":["reply","call_tools"]},"text":{"type":"string"},"tool_calls":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"name":{"type":"string","enum":["ping"]},"arguments":{"type":"object","additionalProperties":false,"properties":{},"required":[]}},"required":["name","arguments"]}}},"required":["action","text","tool_calls"]})");
  ASSERT_EQ(one.plans.size(), 1u);
  EXPECT_EQ(one.plans.at("ping"), ArgumentPlan::as_is());

  // Null parameters mean no arguments, but a bare {"type":"object"} does not close the object, so
  // "b" is asked for JSON text. Variants keep the order of the tools, which puts "b" at index 1.
  const auto two = typed_reply_schema({tool("a", "null"), tool("b", R"({"type":"object"})")});
  const auto& variants = two.schema["properties"]["tool_calls"]["items"]["anyOf"];
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(print_json(variants[1]["properties"]["arguments"]),
            R"({"type":"string","description":"JSON, written as a string"})");
  EXPECT_EQ(two.plans.at("b"), ArgumentPlan::json_string());
}

// One tool "t" whose parameters push one counter to `target` exactly.
std::vector<ToolDef> tools_reaching(std::string_view counter, std::uint64_t target) {
  Json properties = Json::object();
  if (counter == "properties") {  // 3 + 2 for the tool, one per property
    // Adding on the left keeps the unsigned comparison from wrapping for small targets. A target
    // of 8 gives three properties, p0 to p2, and 5 + 3 = 8.
    for (std::uint64_t i = 0; i + 5 < target; ++i) properties["p" + std::to_string(i)] = Json{{"type", "string"}};
  } else if (counter == "enum_values") {  // 2 + 1 for the tool, one per value
    Json values = Json::array();
    // A target of 8 gives the five values 0 to 4, and 3 + 5 = 8.
    for (std::uint64_t i = 0; i + 3 < target; ++i) values.push_back(i);
    properties["e"] = Json{{"enum", values}};
  } else {  // 35 + 1 + 13 for the tool, then the property name
    // The fixed part is 35 + 1 + 13 = 49, so a target of 60 needs a name of 11 letters. The target
    // must be at least 49, or the unsigned subtraction wraps.
    properties[std::string(target - 49, 'n')] = Json{{"type", "string"}};
  }
  return {ToolDef{"t", "", Json{{"type", "object"}, {"properties", properties}}}};
}

TEST(ReplySchema, LimitsHoldAtTheirValueAndFallBackOneOver) {
  const std::pair<std::string_view, std::uint64_t> limits[] = {
      {"properties", kMaxSchemaProperties}, {"enum_values", kMaxSchemaEnumValues}, {"chars", kMaxSchemaChars}};
  for (const auto& [counter, limit] : limits) {
    // The same builder serves both sides of the boundary, so one more unit of a single counter is
    // what turns the typed schema into the legacy one.
    EXPECT_TRUE(typed_reply_schema(tools_reaching(counter, limit)).typed) << counter;
    testing::LogCapture logs;
    const auto over = typed_reply_schema(tools_reaching(counter, limit + 1));
    EXPECT_FALSE(over.typed) << counter;
    EXPECT_EQ(print_json(over.schema), kLegacyReplySchemaText) << counter;
    EXPECT_NE(logs.text().find("the typed reply schema is over a limit; tool arguments travel as JSON strings"), std::string::npos) << counter;
  }
}

TEST(StructuredReply, ReadsTextAndCallsWithStableIds) {
  const auto schema = legacy_reply_schema();
  std::atomic<std::uint64_t> counter = 0;
  // The answer carries a tool call as well, to show that the action alone decides and the call is
  // dropped.
  const auto answer = read_structured_reply(
      "codex", counter, j(R"({"action":"reply","text":"hi","tool_calls":[{"name":"x","arguments":"{}"}]})"), schema);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "hi");
  EXPECT_TRUE(answer->calls.empty());
  EXPECT_EQ(counter.load(), 0u);  // only replies asking for tools take a number

  // An empty list still takes number 0, which is why the ids further down start with codex_1.
  const auto empty = read_structured_reply("codex", counter, j(R"({"action":"call_tools","text":"n","tool_calls":[]})"), schema);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->calls.empty());

  // The blank name at index 0 is skipped but keeps its place, so the first id is codex_1_1. The
  // rest cover a trimmed name, an object under the legacy schema, blank text, a JSON array in
  // text, missing arguments and a number. The numeric `text` is read as empty.
  const auto calls = read_structured_reply(
      "codex", counter,
      j(R"({"action":"call_tools","text":5,"tool_calls":[{"name":"  ","arguments":"{}"},{"name":" read ","arguments":{"p":1}},
            {"name":"a","arguments":"  "},{"name":"b","arguments":"[1,2]"},{"name":"c"},{"name":"d","arguments":7}]})"),
      schema);
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->text, "");
  const std::vector<ToolCall> expected = {{"codex_1_1", "read", j(R"({"p":1})")},
                                          {"codex_1_2", "a", Json::object()},
                                          {"codex_1_3", "b", j("[1,2]")},
                                          {"codex_1_4", "c", Json::object()},
                                          {"codex_1_5", "d", Json::object()}};
  EXPECT_EQ(calls->calls, expected);
}

TEST(StructuredReply, ArgumentsThatCannotBeDecodedFailTheWholeReply) {
  std::atomic<std::uint64_t> counter = 0;
  // The first call is fine on its own, yet no reply comes back, because the second one cannot be
  // parsed.
  const auto bad = read_structured_reply(
      "claude", counter, j(R"({"action":"call_tools","text":"","tool_calls":[{"name":"ok","arguments":{}},{"name":"x","arguments":"{x"}]})"),
      open_reply_schema());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ModelErrorKind::Malformed);
  EXPECT_TRUE(bad.error().message.starts_with("claude sent a malformed reply: arguments for x: not JSON: "))
      << bad.error().message;

  // Here only `q` travels as JSON text while the arguments around it stay an object. The plan for
  // "f" is what rejects a bare 5 and turns "[1]" into the array [1]; without it the object would
  // be returned unchanged.
  const auto typed = typed_reply_schema({tool("f", R"({"type":"object","properties":{"q":{"$ref":"#"}},"required":["q"]})")});
  const auto typed_bad = read_structured_reply(
      "codex", counter, j(R"({"action":"call_tools","text":"","tool_calls":[{"name":"f","arguments":{"q":5}}]})"), typed);
  ASSERT_FALSE(typed_bad);
  EXPECT_EQ(typed_bad.error().message,
            "codex sent a malformed reply: arguments for f: `q` should be JSON written as a string, got 5");
  const auto typed_ok = read_structured_reply(
      "codex", counter, j(R"({"action":"call_tools","text":"","tool_calls":[{"name":"f","arguments":{"q":"[1]"}}]})"), typed);
  ASSERT_TRUE(typed_ok);
  EXPECT_EQ(print_json(typed_ok->calls.at(0).arguments), R"({"q":[1]})");
}

}  // namespace
}  // namespace qiv::model::reply

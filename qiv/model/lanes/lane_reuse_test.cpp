/*
 * Exercises the reuse decision and the token estimates it rests on. The decision tests start from
 * open_record(), a lane that can be continued, vary the record, settings or request, and look at
 * the resulting plan. They depend on the default LaneSettings: the cases hold only with a limit of
 * 100 turns and 64,000 context tokens.
 */
#include "qiv/model/lanes/lane_reuse.hpp"

#include <gtest/gtest.h>

namespace qiv::model {
namespace {

ChatMessage user(std::string text) { return ChatMessage::with_text(ChatRole::user, std::move(text)); }
ChatMessage assistant(std::string text) { return ChatMessage::with_text(ChatRole::assistant, std::move(text)); }
ToolDef tool(std::string name) { return ToolDef{std::move(name), "does " + name, Json::object()}; }

// A lane whose vendor session was opened with system "sys", tools a and b,
// and has seen the user message "hello".
LaneRecord open_record() {
  LaneRecord r;
  r.model = "claude:opus";
  r.vendor = "v1";
  r.turns = 1;
  // The digest comes from the same function the plan uses, so a request with "sys" counts as
  // unchanged and its delta carries no instructions.
  r.system_digest = system_text_digest("sys");
  r.tools_known = {"a", "b"};
  r.tools_active = {"a", "b"};
  // context_tokens stays 0 here, so a test that wants to reach the context limit has to raise it.
  r.seen = {message_fingerprint(user("hello"))};
  return r;
}

// Turns a plan into text so that a table can hold the expected outcome as a string. The delta is
// not shown; a test that cares about it unpacks the variant itself.
std::string describe(const LanePlan& plan) {
  if (const auto* reopen = std::get_if<LaneReopen>(&plan)) {
    return "reopen " + rec::write_value(reopen->reason).get<std::string>();
  }
  return "reuse";
}

TEST(LaneReuse, FirstRuleThatAppliesAnswers) {
  const std::vector<ToolDef> ab = {tool("a"), tool("b")};
  const std::vector<ChatMessage> seen_only = {user("hello")};
  const std::vector<ChatMessage> with_new = {user("hello"), assistant("hi"), user("more")};
  const std::vector<ChatMessage> assistant_new = {user("hello"), assistant("something new")};

  struct Case {
    const char* name;
    std::function<void(LaneRecord&, LaneSettings&)> setup;
    std::vector<ChatMessage> messages;
    std::string expected;
  };
  // The cases for the early rules mostly use with_new, which would otherwise be reused, so only
  // the rule under test can cause the reopen. The last case matches two rules at once and so fixes
  // their order. Turn 99 continues and turn 100 does not, because the check is >=.
  const Case cases[] = {
      {"reuse off, even with a vendor session", [](LaneRecord&, LaneSettings& s) { s.reuse = false; }, with_new,
       "reopen disabled"},
      {"no vendor session, recorded reason",
       [](LaneRecord& r, LaneSettings&) {
         // The recorded reason is consulted only when there is no vendor session, so both fields
         // have to change.
         r.vendor.reset();
         r.reopen = OpenReason::idle;
       },
       with_new, "reopen idle"},
      {"no vendor session, no reason", [](LaneRecord& r, LaneSettings&) { r.vendor.reset(); }, with_new,
       "reopen first"},
      {"one turn below the limit", [](LaneRecord& r, LaneSettings&) { r.turns = 99; }, with_new, "reuse"},
      {"at the turn limit", [](LaneRecord& r, LaneSettings&) { r.turns = 100; }, with_new, "reopen turn_limit"},
      {"only an assistant message is new", [](LaneRecord&, LaneSettings&) {}, assistant_new, "reopen nothing_new"},
      {"everything already seen", [](LaneRecord&, LaneSettings&) {}, seen_only, "reopen nothing_new"},
      {"turn limit wins over nothing new", [](LaneRecord& r, LaneSettings&) { r.turns = 100; }, seen_only,
       "reopen turn_limit"},
  };
  for (const auto& c : cases) {
    // Record and settings are built anew for each case because setup changes them in place.
    LaneRecord record = open_record();
    LaneSettings settings;
    c.setup(record, settings);
    EXPECT_EQ(describe(plan_lane_turn(record, settings, "sys", c.messages, ab)), c.expected) << c.name;
  }
}

TEST(LaneReuse, DeltaCarriesOnlyWhatChanged) {
  const std::vector<ChatMessage> messages = {user("hello"), assistant("hi"), user("more")};
  struct Case {
    const char* name;
    std::string system;
    std::vector<ToolDef> tools;
    std::vector<std::string> known;
    std::optional<std::string> instructions;
    std::optional<std::vector<std::string>> tool_names;
    std::vector<std::string> added;
  };
  // Known tools and active tool names are checked independently. With nothing known, both tools
  // are added but the names stay unset, since the active list still matches; reordering does the
  // opposite.
  const Case cases[] = {
      {"same system and tools", "sys", {tool("a"), tool("b")}, {"a", "b"}, std::nullopt, std::nullopt, {}},
      {"tools reordered", "sys", {tool("b"), tool("a")}, {"a", "b"}, std::nullopt,
       std::vector<std::string>{"b", "a"}, {}},
      {"a tool added", "sys", {tool("a"), tool("b"), tool("c")}, {"a", "b"}, std::nullopt,
       std::vector<std::string>{"a", "b", "c"}, {"c"}},
      {"nothing known yet", "sys", {tool("a"), tool("b")}, {}, std::nullopt, std::nullopt, {"a", "b"}},
      {"system changed", "sys 2", {tool("a"), tool("b")}, {"a", "b"}, "sys 2", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    LaneRecord record = open_record();
    record.tools_known = c.known;
    LanePlan plan = plan_lane_turn(record, LaneSettings{}, c.system, messages, c.tools);
    // get_if returns a pointer into `plan`, so the plan must be a named variable that outlives
    // `reuse`.
    const auto* reuse = std::get_if<LaneReuse>(&plan);
    ASSERT_TRUE(reuse) << c.name;
    EXPECT_EQ(reuse->delta.instructions, c.instructions) << c.name;
    EXPECT_EQ(reuse->delta.tool_names, c.tool_names) << c.name;
    std::vector<std::string> added;
    for (const auto& t : reuse->delta.added_tools) added.push_back(t.name);
    EXPECT_EQ(added, c.added) << c.name;
    // The full tool list is in the delta whatever changed, while added_tools holds just the
    // unknown ones.
    EXPECT_EQ(reuse->delta.tools, c.tools) << c.name;
    // Of the three messages, "hello" is already seen and "hi" is the assistant's, which leaves
    // "more".
    ASSERT_EQ(reuse->delta.messages.size(), 1U) << c.name;
    EXPECT_EQ(reuse->delta.messages[0].content, "more") << c.name;
  }
}

TEST(LaneReuse, ContextLimitCountsTheDelta) {
  // Each message: a quarter of its characters plus 4. 3,984 characters give
  // 1,000 tokens, 3,988 give 1,001.
  struct Case {
    std::size_t chars;
    std::string expected;
  };
  for (const auto& c : {Case{3984, "reuse"}, Case{3988, "reopen context_full"}}) {
    LaneRecord record = open_record();
    // System and tools match the record, so the message is the whole delta: 63,000 + 1,000 =
    // 64,000 is exactly the limit and still reuses, while 64,001 is over it.
    record.context_tokens = 63000;
    const std::vector<ChatMessage> messages = {user(std::string(c.chars, 'x'))};
    const std::vector<ToolDef> tools = {tool("a"), tool("b")};
    EXPECT_EQ(describe(plan_lane_turn(record, LaneSettings{}, "sys", messages, tools)), c.expected) << c.chars;
  }
}

TEST(LaneReuse, TokenEstimates) {
  EXPECT_EQ(text_tokens(""), 0U);
  EXPECT_EQ(text_tokens("abc"), 1U);
  EXPECT_EQ(text_tokens("abcd"), 1U);
  EXPECT_EQ(text_tokens("abcde"), 2U);
  // These five characters take ten bytes in UTF-8; a count of bytes would give 3.
  EXPECT_EQ(text_tokens("\u00e9\u00e8\u00ea\u00eb\u00e0"), 2U);  // characters, not bytes

  ChatMessage pictured = user("ab");
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
  pictured.pictures = {{"image/png", bytes}, {"image/png", bytes}};
  // Two pictures give 3,200, the text "ab" gives 1 and the message itself 4; the size of the
  // picture data plays no part.
  EXPECT_EQ(estimate_message_tokens(pictured), 3205U);

  // name 4 chars (1) + description 8 (2) + {"a":1} 7 (2)
  const ToolDef t{"read", "reads it", Json::parse(R"({"a":1})")};
  EXPECT_EQ(estimate_tool_tokens(t), 5U);
  const std::vector<ToolDef> two = {t, t};
  EXPECT_EQ(estimate_tool_tokens(two), 10U);

  // system 8 chars (2) + tools (10) + messages (4 + 1, 4 + 2)
  const std::vector<ChatMessage> messages = {user("abc"), assistant("abcde")};
  // Unlike the delta of a plan, the whole-request estimate includes assistant messages: "abcde"
  // adds 2 + 4.
  EXPECT_EQ(estimate_request_tokens("12345678", messages, two), 2U + 10U + 5U + 6U);

  LaneDelta delta;
  delta.instructions = "12345678";                         // 2
  delta.tool_names = std::vector<std::string>{"ab", "cd"};  // "ab, cd": 6 chars, 2
  delta.added_tools = {t};                                  // 5
  delta.tools = {t, t, t};                                  // not counted
  delta.messages = {user("abc")};                           // 5
  // The parts are 2 + 2 + 5 + 5; counting the full tool list as well would add 15.
  EXPECT_EQ(estimate_delta_tokens(delta), 14U);
  EXPECT_EQ(estimate_delta_tokens(LaneDelta{}), 0U);
}

}  // namespace
}  // namespace qiv::model

/*
 * Pins the digests to fixed values and checks lane_delta case by case. The small helpers build
 * messages, picture bytes and tools, so that each test states just the part it varies. A failing
 * fixed value means the byte layout or the hash changed, and digests stored under the old layout
 * would no longer match.
 */
#include "qiv/model/fingerprint.hpp"

#include <gtest/gtest.h>

namespace qiv::model {
namespace {

ChatMessage message(ChatRole role, std::string content) { return ChatMessage::with_text(role, std::move(content)); }

SharedBytes bytes(std::vector<std::uint8_t> b) { return std::make_shared<const std::vector<std::uint8_t>>(std::move(b)); }

ToolDef tool(std::string name) { return ToolDef{std::move(name), "", Json::object()}; }

// These values depend on both constants and on the xor coming before the multiplication; swapping
// the two steps gives other digests.
TEST(Fnv1a64, KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(MessageFingerprint, GoldenValues) {
  // "u", three 0x01 bytes, "hello".
  EXPECT_EQ(message_fingerprint(message(ChatRole::user, "hello")), 0xf4305dc739262eebULL);
  // Spells out the byte layout behind the fixed value above. Each \x01 escape ends where it should
  // because neither a backslash nor the h of hello is a hex digit.
  EXPECT_EQ(message_fingerprint(message(ChatRole::user, "hello")), fnv1a64(std::string_view("u\x01\x01\x01hello")));

  // Fills the id, the name and a picture together, so the fixed value also covers the order of the
  // parts.
  ChatMessage result = message(ChatRole::tool, "ok");
  result.tool_call_id = "call_1";
  result.name = "files.read";
  result.pictures.push_back({"image/png", bytes({1, 2, 3})});
  EXPECT_EQ(message_fingerprint(result), 0xcc45d3f0a2bc7083ULL);

  // A picture whose digest has a leading zero nibble is written without it.
  ChatMessage look = message(ChatRole::user, "look");
  look.pictures.push_back({"image/png", bytes({0x06, 0, 0, 0})});
  EXPECT_EQ(message_fingerprint(look), 0x568411306d37c615ULL);
}

TEST(MessageFingerprint, WhatCountsAndWhatDoesNot) {
  ChatMessage plain = message(ChatRole::assistant, "calling");
  ChatMessage with_calls = plain;
  with_calls.tool_calls.push_back({"c1", "files.read", Json::object()});
  EXPECT_EQ(message_fingerprint(plain), message_fingerprint(with_calls)) << "tool calls are not part of it";

  ChatMessage a = message(ChatRole::user, "see");
  a.pictures.push_back({"image/png", bytes({1, 2, 3})});
  ChatMessage b = message(ChatRole::user, "see");
  b.pictures.push_back({"image/png", bytes({1, 2, 4})});
  EXPECT_NE(message_fingerprint(a), message_fingerprint(b)) << "one picture byte differs";

  EXPECT_NE(message_fingerprint(message(ChatRole::user, "x")), message_fingerprint(message(ChatRole::system, "x")));
  // The bytes are t 01 01 n 01 x for the name and t 01 n 01 01 x for the id; without the
  // separators both would read tnx.
  ChatMessage named = message(ChatRole::tool, "x");
  named.name = "n";
  ChatMessage with_id = message(ChatRole::tool, "x");
  with_id.tool_call_id = "n";
  EXPECT_NE(message_fingerprint(named), message_fingerprint(with_id)) << "id and name have their own places";
}

TEST(LaneDelta, ComparesInstructionsAndToolNames) {
  // The order matters: the reordered case adds no tool but still reports tool_names.
  const std::vector<std::string> known{"a", "b"};
  const struct {
    const char* name;
    std::string system;
    std::vector<ToolDef> tools;
    std::vector<std::string> added;
    bool instructions;
    std::optional<std::vector<std::string>> tool_names;
  } cases[] = {
      {"same", "sys", {tool("a"), tool("b")}, {}, false, std::nullopt},
      {"reordered", "sys", {tool("b"), tool("a")}, {}, false, std::vector<std::string>{"b", "a"}},
      {"one more", "sys", {tool("a"), tool("b"), tool("c")}, {"c"}, false, std::vector<std::string>{"a", "b", "c"}},
      {"one fewer", "sys", {tool("a")}, {}, false, std::vector<std::string>{"a"}},
      {"repeated new name", "sys", {tool("a"), tool("b"), tool("c"), tool("c")}, {"c", "c"}, false,
       std::vector<std::string>{"a", "b", "c", "c"}},
      {"new instructions, same tools", "other", {tool("a"), tool("b")}, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LaneDelta delta = lane_delta("sys", known, c.system, c.tools);
    std::vector<std::string> added;
    // Comparing names is enough here, because the full definitions are compared through
    // delta.tools below.
    for (const auto& t : delta.added_tools) added.push_back(t.name);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(delta.tools, c.tools);
    EXPECT_TRUE(delta.messages.empty());
    EXPECT_EQ(delta.instructions, c.instructions ? std::optional<std::string>(c.system) : std::nullopt);
    EXPECT_EQ(delta.tool_names, c.tool_names);
  }
}

TEST(LaneDelta, AnEmptyBaseKnowsNoTool) {
  const std::vector<ToolDef> tools{tool("x"), tool("y")};
  const LaneDelta delta = lane_delta(LaneBase{}, "", tools);
  EXPECT_EQ(delta.added_tools, tools);
  EXPECT_EQ(delta.instructions, std::nullopt) << "empty system text against empty instructions";
  // Two requested names against none known differ in length, so the whole list is reported.
  EXPECT_EQ(delta.tool_names, (std::vector<std::string>{"x", "y"}));

  // LaneBase borrows these tools, so the vector has to stay alive during the call.
  const std::vector<ToolDef> base_tools{tool("x")};
  const LaneDelta on_base = lane_delta(LaneBase{"s", base_tools}, "s", tools);
  ASSERT_EQ(on_base.added_tools.size(), 1U);
  EXPECT_EQ(on_base.added_tools[0].name, "y");
}

}  // namespace
}  // namespace qiv::model

/*
 * Checks the tool-name and argument conversions, the key lookups and the lenient JSON readers
 * against small tables and hand-written values. The key lookups run on a MapEnvironment, so the
 * real environment plays no part. Keys that are handed out stay held as secrets beyond the call,
 * which is why the test of redaction builds long texts found in no other test.
 */
#include "qiv/model/backends/wire_tools.hpp"

#include <gtest/gtest.h>

#include "qiv/core/scrub.hpp"
#include "qiv/testing/json_text.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qiv::model {
namespace {

Json wire_tools_parsed(std::string_view text) { return testing::json_text(text); }

TEST(WireTools, ToolNamesTravelWithUnderscoresForDots) {
  struct Case {
    std::string_view name{};
    std::string_view wire{};
  };
  // These names survive the trip both ways because none has an underscore of its own.
  for (const auto& c :
       {Case{"files.read", "files__read"}, Case{"a.b.c", "a__b__c"}, Case{"plain", "plain"}, Case{"", ""}}) {
    EXPECT_EQ(tool_name_to_wire(c.name), c.wire);
    EXPECT_EQ(tool_name_from_wire(c.wire), c.name);
  }
}

TEST(WireTools, ToolNamesReadBackLeftToRight) {
  struct Case {
    std::string_view wire{};
    std::string_view name{};
  };
  // Pairs are taken from the left: three underscores give a dot and an underscore, four give two
  // dots, and single ones at either end stay.
  for (const auto& c : {Case{"a___b", "a._b"}, Case{"a____b", "a..b"}, Case{"my__own", "my.own"}, Case{"_x_", "_x_"},
                        Case{"__", "."}}) {
    EXPECT_EQ(tool_name_from_wire(c.wire), c.name) << c.wire;
  }
}

TEST(WireTools, ParsesToolArguments) {
  struct Case {
    std::string_view text{};
    std::string_view json{};  // compact; empty: Malformed
  };
  // Wide spaces alone count as blank, but one before an object is malformed, since JSON allows
  // only space, tab, line feed and carriage return around a value. Arrays, strings and numbers
  // pass, as arguments may be any JSON value. "{} {}" fails because a second value follows the
  // first.
  for (const auto& c :
       {Case{"", "{}"}, Case{" \t\r\n", "{}"}, Case{"\u3000", "{}"}, Case{" \u00a0\u2028 ", "{}"},
        Case{"\u3000{\"a\":1}", ""}, Case{R"({"path":"a.txt"})", R"({"path":"a.txt"})"},
        Case{"[1,2]", "[1,2]"}, Case{R"("text")", R"("text")"}, Case{"42", "42"}, Case{"{", ""}, Case{"{} {}", ""}}) {
    SCOPED_TRACE(std::string(c.text));
    auto r = parse_tool_arguments("openai", "files__read", c.text);
    if (c.json.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ModelErrorKind::Malformed);
      EXPECT_EQ(r.error().provider, "openai");
      EXPECT_TRUE(r.error().detail.starts_with("arguments for `files__read` are not valid JSON (")) << r.error().detail;
      EXPECT_TRUE(r.error().detail.ends_with(")"));
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(print_json(*r), c.json);
    }
  }
}

TEST(WireTools, FinishesStreamedCalls) {
  // The indexes differ from the positions in the list, so "call_2" can come only from the index.
  // The second call has no argument text at all, which must give an empty object.
  const std::vector<PendingToolCall> pending = {
      {.id = "", .name = "files__read", .index = 2, .arguments = R"({"path":"a"})"},
      {.id = "toolu_1", .name = "shell__run", .index = 0, .arguments = ""},
  };
  auto openai = finish_tool_calls("openai", pending, EmptyCallId::from_index);
  ASSERT_TRUE(openai) << openai.error().message;
  EXPECT_EQ(*openai, (std::vector<ToolCall>{{"call_2", "files.read", wire_tools_parsed(R"({"path":"a"})")},
                                            {"toolu_1", "shell.run", Json::object()}}));

  auto anthropic = finish_tool_calls("anthropic", pending, EmptyCallId::keep);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->at(0).id, "");
}

TEST(WireTools, OneBrokenCallFailsThemAll) {
  const std::vector<PendingToolCall> pending = {
      {.id = "a", .name = "files__read", .index = 0, .arguments = "{}"},
      {.id = "b", .name = "files__write", .index = 1, .arguments = R"({"path":)"},
  };
  // The first call is valid, yet the result holds only the error, so a caller cannot run half of a
  // broken reply.
  auto r = finish_tool_calls("anthropic", pending, EmptyCallId::keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Malformed);
  EXPECT_TRUE(r.error().message.starts_with("anthropic sent a malformed reply: arguments for `files__write`"))
      << r.error().message;
}

TEST(WireTools, PictureItemsKeepOrderAndMediaTypes) {
  auto bytes = [](std::vector<std::uint8_t> b) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
  };
  const std::vector<MessagePicture> pictures = {{"image/png", bytes({'a', 'b', 'c'})}, {"image/jpeg", bytes({'x'})}};
  Json items = Json::array();
  codex_picture_items(pictures, items);
  // "abc" fills a base64 group of three bytes exactly, while "x" fills one byte of three; the "=="
  // after it shows that padding is written.
  EXPECT_EQ(
      print_json(items),
      R"([{"type":"image","url":"data:image/png;base64,YWJj"},{"type":"image","url":"data:image/jpeg;base64,eA=="}])");
}

TEST(WireTools, LooksUpApiKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> variable{};
    std::optional<std::string> saved{};
    std::optional<std::string> expected{};
  };
  // White space is ignored only in judging whether the variable is blank; a chosen value keeps it.
  // The byte FF cannot occur in UTF-8, so that variable counts as unset.
  for (const auto& c : {
           Case{"variable_wins", "sk-env", "sk-saved", "sk-env"},
           Case{"variable_kept_untrimmed", " sk-env \n", std::nullopt, " sk-env \n"},
           Case{"blank_variable_falls_back", " \t", "sk-saved", "sk-saved"},
           Case{"unset_falls_back", std::nullopt, "sk-saved", "sk-saved"},
           Case{"not_utf8_falls_back", std::string("sk-\xFF"), "sk-saved", "sk-saved"},
           Case{"nothing", std::nullopt, std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    MapEnvironment env;
    if (c.variable) env.set("ANTHROPIC_API_KEY", *c.variable);
    SavedKeyLookup saved = [&](std::string_view variable) -> std::optional<std::string> {
      // Reached only when the variable gives no key; the lookup must then be asked under the same
      // name.
      EXPECT_EQ(variable, "ANTHROPIC_API_KEY");
      return c.saved;
    };
    EXPECT_EQ(api_key_lookup(env, "ANTHROPIC_API_KEY", saved), c.expected);
  }
  // With no lookup passed, the registered key source is the fallback. This test registers none and
  // expects no key.
  EXPECT_EQ(api_key_lookup(MapEnvironment{}, "OPENAI_API_KEY"), std::nullopt);
}

TEST(WireTools, KeysFoundAreHeldAsSecrets) {
  // The scrubber must not recognise these texts by their form, or the redaction below would not
  // prove that the lookup held them.
  const std::string from_env = "wtEnvKey4" + std::string(20, 'e');  // no known shape
  const std::string from_saved = "wtSavedKey8" + std::string(20, 's');
  const std::string not_chosen = "wtUnusedSaved" + std::string(20, 'u');
  // The value has a space before it and a line feed after it. The key quoted without them must be
  // redacted all the same.
  MapEnvironment env{{"ANTHROPIC_API_KEY", " " + from_env + "\n"}};
  ASSERT_TRUE(api_key_lookup(env, "ANTHROPIC_API_KEY", [&](std::string_view) { return not_chosen; }));
  ASSERT_TRUE(api_key_lookup(MapEnvironment{}, "OPENAI_API_KEY", [&](std::string_view) { return from_saved; }));
  EXPECT_EQ(scrub_secrets("env " + from_env + ", saved " + from_saved), "env [redacted], saved [redacted]");
  // Only a key that was handed out is held.
  EXPECT_EQ(scrub_secrets(not_chosen), not_chosen);
}

TEST(WireTools, RefusesKeysThatWouldBreakAHeader) {
  // The explicit length 4 keeps the NUL and the "x" in the view; without it the key would be a
  // plain "sk" and be accepted.
  for (std::string_view key :
       {std::string_view("sk\nx-evil: 1"), std::string_view("sk\r"), std::string_view("sk\0x", 4)}) {
    auto r = check_api_key(key, "OPENAI_API_KEY");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelErrorKind::MissingCredential);
    EXPECT_TRUE(r.error().message.starts_with("missing credential: OPENAI_API_KEY holds a line break"));
    // All three keys begin with "sk", so finding it in the message would mean that part of a key
    // was quoted.
    EXPECT_EQ(r.error().message.find("sk"), std::string::npos) << "the key must not be shown";
  }
  // Spaces are allowed; only a carriage return, a line feed or a NUL makes a key unfit.
  EXPECT_TRUE(check_api_key("sk-fine with spaces", "OPENAI_API_KEY"));
}

TEST(WireTools, LenientReadersTreatWrongTypesAsAbsent) {
  const Json v = wire_tools_parsed(R"({"a":{"b":"text","n":7,"neg":-1,"f":1.5},"s":3})");
  EXPECT_EQ(json_string_or(json_at(v, {"a", "b"})), "text");
  EXPECT_EQ(json_string_or(json_at(v, {"s"}), "fallback"), "fallback");
  // The value of "s" is a number, so a step into it gives null instead of throwing.
  EXPECT_EQ(json_at(v, {"s", "x"}), nullptr);
  EXPECT_EQ(json_at(v, {"missing"}), nullptr);
  EXPECT_EQ(json_unsigned(json_at(v, {"a", "n"})), 7U);
  EXPECT_EQ(json_unsigned(json_at(v, {"a", "neg"})), std::nullopt);
  EXPECT_EQ(json_unsigned(json_at(v, {"a", "f"})), std::nullopt);
  // Null passes through both readers, which is what lets calls be chained without a check between
  // them.
  EXPECT_EQ(json_string(json_member(nullptr, "a")), nullptr);
}

}  // namespace
}  // namespace qiv::model

/*
 * Pins the JSON form of session records and of the usage totals and carry policy inside them,
 * along with the record's own rules for its mode and its times. Most tests parse a short literal,
 * read it into a record and compare either the rewritten text or the exact error message. The
 * record tests build their input from one minimal object, by splicing in keys or replacing a piece
 * of its text. Usage and policy are also read on their own, so that their rules show without a
 * session around them.
 */
#include "qiv/core/records/session.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qiv {
namespace {

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. Text that does not parse therefore marks the test failed and yields a null Json, with which
// the caller carries on.
Json parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// Gives the record as printed text, so a comparison covers key order and left-out keys as well as
// values. A failed write gives an empty string, which equals none of the expected texts.
std::string rewritten(const SessionRecord& s) {
  auto value = s.write_json();
  EXPECT_TRUE(value.has_value());
  return value ? print_json(*value) : std::string();
}

// Holds just the six required keys. Other tests search this text for exact pieces such as
// "turn_count":0 and add keys before the final brace, so its spelling, spacing and last key matter
// to them.
constexpr std::string_view kMinimal =
    R"({"id":"s","project":"p","title":"","created_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00Z","turn_count":0})";

// The minimal record as written back: every defaulted key at its default.
constexpr std::string_view kMinimalWritten =
    R"({"id":"s","project":"p","title":"","created_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00Z",)"
    R"("turn_count":0,"gists":[],"dropped_turns":0,)"
    R"("usage":{"turns":0,"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,"cache_write_tokens":0,)"
    R"("model_calls":0,"tool_calls":0,"duplicate_tool_calls":0,"peak_prompt_tokens":0,"measured":false,"elapsed_ms":0},)"
    R"("compactions":0,)"
    R"("policy":{"recent_turns":3,"input_chars":300,"answer_chars":500,"newest_answer_chars":4000,)"
    R"("older_answer_chars":2000,"max_gists":8,"gist_chars":160},)"
    R"("posts_read":0,"execution_mode":"manual","execution_mode_revision":0})";

TEST(SessionRecordForm, MissingFieldsTakeTheirDefaults) {
  auto s = SessionRecord::from_json(parse(kMinimal));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a record.
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->policy, CarryPolicy{});
  EXPECT_EQ(s->execution_mode, ExecutionMode::manual);
  EXPECT_EQ(rewritten(*s), kMinimalWritten);
}

TEST(SessionRecordForm, FullRoundTrip) {
  // Every key is present and no defaulted one holds its default, so a field that was skipped or
  // mixed up with another would change the output. posts_read is the largest 64-bit value, which a
  // signed integer or a double could not carry exactly, and updated_at has a fraction of a second
  // that must come back as written.
  constexpr std::string_view full =
      R"({"id":"s","project":"p","title":"Plan","work_item":"w","execution_scope":"x","execution_managed":true,)"
      R"("background":true,"created_at":"2025-03-01T12:00:00Z","updated_at":"2025-03-01T12:00:00.25Z",)"
      R"("turn_count":4,"model":"ollama:qwen","gists":["g1","g2"],"dropped_turns":1,)"
      R"("usage":{"turns":4,"prompt_tokens":10,"completion_tokens":5,"cached_tokens":2,"cache_write_tokens":1,)"
      R"("model_calls":6,"tool_calls":3,"duplicate_tool_calls":1,"peak_prompt_tokens":9,"measured":true,"elapsed_ms":1200},)"
      R"("compactions":2,"policy":{"recent_turns":1,"input_chars":2,"answer_chars":3,"newest_answer_chars":4,)"
      R"("older_answer_chars":5,"max_gists":6,"gist_chars":7},"posts_read":18446744073709551615,)"
      R"("execution_mode":"plan","execution_mode_revision":3})";
  auto s = SessionRecord::from_json(parse(full));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(rewritten(*s), full);
}

TEST(SessionRecordForm, OmissionsAndNulls) {
  struct Case {
    std::string_view name;
    std::string_view extra_keys;  // spliced before the closing brace of kMinimal
  };
  // Each addition must vanish on rewriting: null optionals and false flags are left out, unknown
  // keys are dropped, and the one-key object form of the mode is written back as the plain string
  // "manual".
  const Case cases[] = {
      {"null optional texts", R"(,"work_item":null,"execution_scope":null,"model":null)"},
      {"false flags", R"(,"execution_managed":false,"background":false)"},
      {"unknown keys of any value", R"(,"color":{"a":[1,null]},"x":null)"},
      {"mode as a one-key object", R"(,"execution_mode":{"manual":null})"},
  };
  for (const auto& c : cases) {
    std::string text(kMinimal);
    // size() - 1 is the position of the closing brace. Each addition brings its own leading comma,
    // so the result is still valid JSON.
    text.insert(text.size() - 1, c.extra_keys);
    auto s = SessionRecord::from_json(parse(text));
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message;
    EXPECT_EQ(rewritten(*s), kMinimalWritten) << c.name;
  }
}

TEST(SessionRecordForm, RefusesBadRecords) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Replaces only the first occurrence. The piece must be in kMinimal: otherwise find gives npos
  // and replace throws std::out_of_range.
  auto with = [](std::string_view replaced, std::string_view by) {
    std::string text(kMinimal);
    text.replace(text.find(replaced), replaced.size(), by);
    return text;
  };
  // The first ten elements in field order, with the bracket left open. Cutting at the last comma
  // drops turn_count and leaves nine, one too few; adding ten more makes twenty, one above the
  // nineteen fields.
  const std::string ten = R"(["s","p","t",null,null,false,false,"2025-03-01T12:00:00Z","2025-03-01T12:00:00Z",0)";
  // 4294967296 is 2^32, one above the largest u32. The three-element policy is reported as length
  // 5, not 3, because elements 3 and 4 have defaults and the first one that is really needed is
  // element 5, max_gists.
  const Case cases[] = {
      {with(R"("title":"",)", ""), "missing field `title`"},
      {with(R"("turn_count":0)", R"("turn_count":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("turn_count":0)", R"("turn_count":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("turn_count":0)", R"("turn_count":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {with(R"("turn_count":0)", R"("turn_count":1.0)"), "invalid type: floating point `1.0`, expected u32"},
      {with(R"("turn_count":0)", R"("turn_count":"1")"), "invalid type: string \"1\", expected u32"},
      {with(R"("turn_count":0)", R"("turn_count":0,"execution_mode":"Auto")"),
       "unknown variant `Auto`, expected one of `plan`, `manual`, `auto`"},
      {with(R"("turn_count":0)", R"("turn_count":0,"gists":null)"), "invalid type: null, expected a sequence"},
      {with(R"("turn_count":0)", R"("turn_count":0,"usage":{"turns":1})"), "missing field `prompt_tokens`"},
      {with(R"("turn_count":0)", R"("turn_count":0,"policy":[3,300,500])"),
       "invalid length 5, expected struct CarryPolicy with 7 elements"},
      {ten.substr(0, ten.rfind(',')) + "]", "invalid length 9, expected struct SessionRecord with 19 elements"},
      {ten + R"(,null,[],0,[0,0,0,0,0,0,0,0,0,false,0],0,[3,300,500,4000,2000,8,160],0,"manual",0,1])", "invalid length 20, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct SessionRecord"},
  };
  for (const auto& c : cases) {
    auto s = SessionRecord::from_json(parse(c.text));
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().message, c.error) << c.text;
  }
  // A created_at that is no date-time.
  EXPECT_FALSE(SessionRecord::from_json(parse(with("2025-03-01T12:00:00Z\",\"updated", "yesterday\",\"updated")))
                   .has_value());
}

// A stored time of the last change that does not read leaves the record
// readable with that time unknown (the earliest instant); any other fault
// beside it still refuses the record.
TEST(SessionRecordForm, AnUpdatedAtThatDoesNotReadIsUnknown) {
  // The key is part of the searched text because created_at holds the same time and comes first;
  // searching for the time alone would damage the wrong field.
  const std::string updated = R"("updated_at":"2025-03-01T12:00:00Z")";
  // The values are JSON source, quotes included, so the list covers strings that are no valid time
  // as well as a number and a null.
  for (const std::string damaged : {R"("2030-06-01T24:00:00Z")", R"("")", R"("2030-02-30T00:00:00Z")",
                                    R"("last tuesday")", "17", "null"}) {
    SCOPED_TRACE(damaged);
    std::string text(kMinimal);
    text.replace(text.find(updated), updated.size(), R"("updated_at":)" + damaged);
    auto s = SessionRecord::from_json(parse(text));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // from_json puts created_at in place of the damaged time for its second read, so this also
    // shows that the borrowed value does not stay in the record.
    EXPECT_EQ(s->updated_at, Timestamp{});
    EXPECT_EQ(s->created_at, *parse_rfc3339("2025-03-01T12:00:00Z"));
    EXPECT_EQ(s->id, "s");
    std::string also_bad = text;
    // 14 is the length of "turn_count":0 with its quotes. The second read mends updated_at alone,
    // so the negative count still makes it fail and the record is refused.
    also_bad.replace(also_bad.find(R"("turn_count":0)"), 14, R"("turn_count":-1)");
    EXPECT_FALSE(SessionRecord::from_json(parse(also_bad)).has_value());
  }
}

TEST(SessionRecordForm, TenElementArrayReadsWithDefaults) {
  // Ten elements end at turn_count, the last required field. The nulls and false flags in the
  // middle hold the places of optional fields and are left out again on writing, which is why the
  // result equals the minimal record's.
  auto s = SessionRecord::from_json(
      parse(R"(["s","p","",null,null,false,false,"2025-03-01T12:00:00Z","2025-03-01T12:00:00Z",0])"));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(rewritten(*s), kMinimalWritten);
}

TEST(SessionRecordForm, MakeStartsInAutoWithZeroCounters) {
  const auto s = SessionRecord::make("s", "p", CarryPolicy{}, "ollama:qwen");
  // Exact equality holds because make reads the clock once and copies the value; two readings
  // could differ.
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_EQ(s.execution_mode, ExecutionMode::auto_);
  EXPECT_EQ(s.usage, SessionUsage{});
  const Json value = s.write_json().value_or(Json());
  EXPECT_EQ(value["execution_mode"], "auto");
  EXPECT_EQ(value["model"], "ollama:qwen");
  EXPECT_EQ(value["title"], "");
  EXPECT_FALSE(value.contains("work_item"));
  EXPECT_FALSE(value.contains("background"));
}

TEST(SessionRecordForm, ExecutionModeRevision) {
  auto s = SessionRecord::make("s", "p", CarryPolicy{}, std::nullopt);
  // make already starts in auto, so asking for auto again changes nothing and leaves the revision
  // at 0.
  EXPECT_FALSE(s.change_execution_mode(ExecutionMode::auto_));
  EXPECT_EQ(s.execution_mode_revision, 0u);
  EXPECT_TRUE(s.change_execution_mode(ExecutionMode::plan));
  EXPECT_EQ(s.execution_mode_revision, 1u);
  // At the largest value the mode still changes and the call still returns true, but the revision
  // stays where it is instead of wrapping to 0.
  s.execution_mode_revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(s.change_execution_mode(ExecutionMode::manual));
  EXPECT_EQ(s.execution_mode, ExecutionMode::manual);
  EXPECT_EQ(s.execution_mode_revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(SessionUsageForm, ReadRules) {
  struct Case {
    std::string_view given;
    std::string_view error;  // empty: reads
  };
  // The rows that read must agree on the values checked in the loop: turns 1, elapsed_ms 1200 and
  // both cache counts 0. 4294967296 is accepted for prompt_tokens, which has 64 bits, and refused
  // for turns, which has 32. A default replaces a missing key but not a null one. Both [1, 2, 3]
  // and the five-element array report length 5, since elements 3 and 4 have defaults and element
  // 5, model_calls, does not.
  const Case cases[] = {
      {R"({"turns":1,"prompt_tokens":4294967296,"completion_tokens":5,"model_calls":2,"tool_calls":1,)"
       R"("duplicate_tool_calls":0,"peak_prompt_tokens":10,"measured":true,"elapsed_ms":1200,"total_tokens":9})",
       ""},
      {"[1, 10, 5, 0, 0, 2, 1, 0, 10, true, 1200]", ""},
      {R"({"turns":1,"prompt_tokens":1,"completion_tokens":5,"model_calls":2,"tool_calls":1,)"
       R"("duplicate_tool_calls":0,"peak_prompt_tokens":10,"elapsed_ms":1200})",
       "missing field `measured`"},
      {R"({"turns":1,"prompt_tokens":1,"completion_tokens":5,"model_calls":2,"tool_calls":1,)"
       R"("duplicate_tool_calls":0,"peak_prompt_tokens":10,"measured":null,"elapsed_ms":1200})",
       "invalid type: null, expected a boolean"},
      {R"({"turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"turns":1,"cached_tokens":null})", "invalid type: null, expected u64"},
      {"[1, 2]", "invalid length 2, expected struct SessionUsage with 11 elements"},
      {"[1, 2, 3]", "invalid length 5, expected struct SessionUsage with 11 elements"},
      {"[1, 2, 3, 4, 5]", "invalid length 5, expected struct SessionUsage with 11 elements"},
      {"[1, 10, 5, 0, 0, 2, 1, 0, 10, true, 1200, 7]", "invalid length 12, expected fewer elements in array"},
      {R"("usage")", "invalid type: string \"usage\", expected struct SessionUsage"},
  };
  for (const auto& c : cases) {
    auto u = rec::read<SessionUsage>(parse(c.given));
    if (c.error.empty()) {
      ASSERT_TRUE(u.has_value()) << c.given << ": " << u.error().message;
      EXPECT_EQ(u->cached_tokens, 0u);
      EXPECT_EQ(u->cache_write_tokens, 0u);
      EXPECT_EQ(u->turns, 1u);
      EXPECT_EQ(u->elapsed_ms, 1200u);
      // Collects the keys in written order. For the object row this also shows that total_tokens
      // is dropped, and that the two cache counts are written although the input had neither.
      std::vector<std::string> keys;
      const Json written = rec::write_value(*u);
      for (const auto& [key, value] : written.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"turns", "prompt_tokens", "completion_tokens", "cached_tokens",
                                                "cache_write_tokens", "model_calls", "tool_calls",
                                                "duplicate_tool_calls", "peak_prompt_tokens", "measured",
                                                "elapsed_ms"}));
    } else {
      ASSERT_FALSE(u.has_value()) << c.given;
      EXPECT_EQ(u.error().message, c.error) << c.given;
    }
  }
}

TEST(CarryPolicyForm, ReadRules) {
  struct Case {
    std::string_view given;
    std::string_view error;  // empty: reads as the default policy
  };
  // The rows that read differ in form only: two keys left to their defaults, another key order
  // with an unknown key, and an array. In the failing rows the type is named usize although the
  // members are 64-bit integers, and -1 is reported before the keys that are also missing.
  const Case cases[] = {
      {R"({"recent_turns":3,"input_chars":300,"answer_chars":500,"max_gists":8,"gist_chars":160})", ""},
      {R"({"gist_chars":160,"max_gists":8,"answer_chars":500,"input_chars":300,"recent_turns":3,"other":[]})", ""},
      {"[3, 300, 500, 4000, 2000, 8, 160]", ""},
      {R"({"recent_turns":3,"input_chars":300,"answer_chars":500,"max_gists":8})", "missing field `gist_chars`"},
      {R"({"recent_turns":3,"answer_chars":500,"max_gists":8})", "missing field `input_chars`"},
      {R"({"recent_turns":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"recent_turns":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {"[3, 300, 500]", "invalid length 5, expected struct CarryPolicy with 7 elements"},
      {"[3, 300, 500, 4000, 2000, 8, 160, 1]", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto p = rec::read<CarryPolicy>(parse(c.given));
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << c.given << ": " << p.error().message;
      // Comparing with a default-built policy ties the member initialisers to the numbers in the
      // rows, so changing a default means changing the rows and the written text below.
      EXPECT_EQ(*p, CarryPolicy{});
      EXPECT_EQ(print_json(rec::write_value(*p)),
                R"({"recent_turns":3,"input_chars":300,"answer_chars":500,"newest_answer_chars":4000,)"
                R"("older_answer_chars":2000,"max_gists":8,"gist_chars":160})");
    } else {
      ASSERT_FALSE(p.has_value()) << c.given;
      EXPECT_EQ(p.error().message, c.error) << c.given;
    }
  }
  // Given as text, a key twice is refused.
  auto twice = rec::read_text<CarryPolicy>(R"({"recent_turns":3,"recent_turns":3})");
  // The two values are equal, so it is the repeated key itself that is refused, not a conflict
  // between values.
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `recent_turns`");
}

}  // namespace
}  // namespace qiv

// The timing forms of schedules: When, IfMissed, ScheduleExecutionKind.
#include "qiv/orchestrate/records/schedule_timing.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::read_error;

// Reads the text and writes it back, giving the compact form or "error: " and the message, so a
// refused input shows up as a plain text mismatch. It also checks that write_text and the printed
// write_json agree byte for byte.
std::string timing_rewritten(std::string_view text) {
  auto when = When::from_value(json(text));
  if (!when) return "error: " + when.error().message;
  const auto written = when->write_text();
  EXPECT_EQ(written, print_json(when->write_json())) << text;
  return written;
}

TEST(WhenForm, WritesOnlyWhatIsSetInTableOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Keys come out in table order whatever order they came in, and a key set to its empty value
  // vanishes. In the array form a position stands for a key: [15,"08:00",["sat"]] fills
  // every_minutes, at and days, and the four positions after them take defaults.
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"days":["mon","fri"],"at":"09:00"})", R"({"at":"09:00","days":["mon","fri"]})"},
      {R"({"tz":"Europe/Paris","cron":"0 9 * * 1"})", R"({"cron":"0 9 * * 1","tz":"Europe/Paris"})"},
      {R"({"days":[],"once":false,"every_minutes":null,"at":null})", "{}"},
      {R"({"once":true,"date":"2026-01-02","at":"07:30"})", R"({"at":"07:30","date":"2026-01-02","once":true})"},
      {R"({"every_minutes":4294967295,"colour":"red"})", R"({"every_minutes":4294967295})"},
      {R"([15,"08:00",["sat"]])", R"({"every_minutes":15,"at":"08:00","days":["sat"]})"},
      {R"([null,null,[],null,"*/5 * * * *","UTC",true])", R"({"cron":"*/5 * * * *","tz":"UTC","once":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(timing_rewritten(c.in), c.out) << c.in;
}

TEST(WhenForm, EmptyObjectReadsAsNothingSet) {
  auto when = When::from_value(json("{}"));
  ASSERT_TRUE(when);
  // Tests whether each optional holds a value, so an interval of 0 would count as set.
  EXPECT_FALSE(when->every_minutes || when->at || when->date || when->cron || when->tz);
  EXPECT_TRUE(when->days.empty());
  EXPECT_FALSE(when->once);
}

TEST(WhenForm, RefusesWrongTypes) {
  struct Case {
    const char* in;
    const char* error;
  };
  // Null is accepted for the optional keys but not for days or once, which are a plain list and a
  // plain boolean. A whole number written as 1.0 is still a floating point value and is refused,
  // and 4294967296 is one past the largest u32.
  const Case cases[] = {
      {R"({"days":null})", "invalid type: null, expected a sequence"},
      {R"({"days":["mon",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"every_minutes":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"every_minutes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"every_minutes":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"once":null})", "invalid type: null, expected a boolean"},
      {R"({"at":9})", "invalid type: integer `9`, expected a string"},
      {"[null,null,[],null,null,null,false,1]", "invalid length 8, expected fewer elements in array"},
      {R"("09:00")", R"(invalid type: string "09:00", expected struct When)"},
      {"null", "invalid type: null, expected struct When"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<When>(json(c.in)), c.error) << c.in;
}

// A schedule trigger reads its `when` from the content its tagged union
// captured.
TEST(WhenForm, CapturedContentReadsAlikeAndCountsLeftOverElements) {
  // The `kind` key picks the alternative, so the `when` content is held first and read as a When
  // afterwards, by another path than When::from_value.
  auto trigger = rec::read<Trigger>(json(R"({"kind":"schedule","when":{"at":"10:00","days":["sun"]}})"));
  ASSERT_TRUE(trigger) << trigger.error().message;
  EXPECT_EQ(std::get<ScheduleTrigger>(*trigger).when.write_text(), R"({"at":"10:00","days":["sun"]})");

  // The same eight elements are refused when read directly, but with other words: there the
  // message ends in "expected fewer elements in array". Code that matches messages must expect
  // both.
  auto long_array = rec::read<Trigger>(json(R"({"kind":"schedule","when":[null,null,[],null,null,null,false,1]})"));
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message, "invalid length 8, expected 7 elements in sequence");

  // Content captured from text keeps a repeated key, which is refused.
  auto parsed = parse_json(R"({"kind":"schedule","when":{"cron":"0 9 * * *","cron":"0 10 * * *"}})",
                           {.keep_duplicate_keys = true});
  // The option keeps both `cron` entries in the parsed value, so the reader meets the second and
  // refuses it instead of choosing one.
  ASSERT_TRUE(parsed);
  auto twice = rec::read<Trigger>(*parsed);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `cron`");
}

TEST(ScheduleEnums, ReadExactNamesOrSingleKeyObjects) {
  // Comparing the result itself with a value is false when it holds an error, so a failed read
  // fails the check without being dereferenced.
  EXPECT_EQ(rec::read<IfMissed>(json(R"("skip")")), IfMissed::skip);
  // An object with one key is read as that key's name, here with null as its content. An empty
  // object has no key to take the name from and is refused below.
  EXPECT_EQ(rec::read<IfMissed>(json(R"({"skip":null})")), IfMissed::skip);
  EXPECT_EQ(read_error<IfMissed>(json(R"("Skip")")), "unknown variant `Skip`, expected `once` or `skip`");
  EXPECT_EQ(read_error<IfMissed>(json("{}")), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_error<IfMissed>(json("1")), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(rec::write_text(IfMissed::once), R"("once")");

  EXPECT_EQ(rec::read<ScheduleExecutionKind>(json(R"("automation")")), ScheduleExecutionKind::automation);
  EXPECT_EQ(read_error<ScheduleExecutionKind>(json(R"("run")")),
            "unknown variant `run`, expected `task` or `automation`");
  EXPECT_EQ(rec::write_text(ScheduleExecutionKind::task), R"("task")");
}

}  // namespace
}  // namespace qiv::orchestrate

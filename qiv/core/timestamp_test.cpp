#include "qiv/core/timestamp.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qiv {
namespace {

using ::testing::HasSubstr;

Timestamp with_offset(Timestamp t, int hours, int minutes, int seconds = 0) {
  t.offset_hours = static_cast<std::int8_t>(hours);
  t.offset_minutes = static_cast<std::int8_t>(minutes);
  t.offset_seconds = static_cast<std::int8_t>(seconds);
  return t;
}

TEST(TimestampText, WritesTheCanonicalForm) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Timestamp::from_civil(2025, 3, 1, 12), "2025-03-01T12:00:00Z"},
      {Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 500'000'000), "2025-03-01T12:00:00.5Z"},
      {Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 1), "2025-03-01T12:00:00.000000001Z"},
      {Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 123'456'789), "2025-03-01T12:00:00.123456789Z"},
      {with_offset(Timestamp::from_civil(2025, 3, 1, 12), 5, 30), "2025-03-01T12:00:00+05:30"},
      {with_offset(Timestamp::from_civil(2025, 3, 1, 12), -8, 0), "2025-03-01T12:00:00-08:00"},
      {with_offset(Timestamp::from_civil(2025, 3, 1, 12), 0, -30), "2025-03-01T12:00:00-00:30"},
      {Timestamp::from_civil(0, 1, 1), "0000-01-01T00:00:00Z"},
      {Timestamp::from_civil(2024, 12, 31, 23, 59, 59), "2024-12-31T23:59:59Z"},
      {with_offset(Timestamp::from_civil(9999, 12, 31, 23, 59, 59, 999'999'999), 23, 59),
       "9999-12-31T23:59:59.999999999+23:59"},
  };
  for (const auto& c : cases) {
    auto text = format_rfc3339(c.t);
    ASSERT_TRUE(text.has_value()) << c.text << ": " << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(TimestampText, WriteRefusesWhatTheFormCannotHold) {
  struct Case {
    Timestamp t;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {Timestamp::from_civil(10000, 1, 1), "year"},
      {Timestamp::from_civil(-1, 1, 1), "year"},
      {with_offset(Timestamp::from_civil(2025, 1, 1), 24, 0), "24 hours"},
      {with_offset(Timestamp::from_civil(2025, 1, 1), -24, 0), "24 hours"},
      {with_offset(Timestamp::from_civil(2025, 1, 1), 1, 0, 30), "seconds"},
      {with_offset(Timestamp::from_civil(2025, 1, 1), 0, 0, -1), "seconds"},
  };
  for (const auto& c : cases) {
    auto text = format_rfc3339(c.t);
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_THAT(text.error(), HasSubstr(c.fault));
    EXPECT_FALSE(timestamp_to_json(c.t).has_value());
  }
}

TEST(TimestampText, ReadsAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;
    std::int64_t unix_seconds;
  };
  const std::vector<Case> cases = {
      {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01t12:00:00Z", "2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01 12:00:00Z", "2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01_12:00:00z", "2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01T12:00:00-00:00", "2025-03-01T12:00:00Z", 1740830400},
      {"2025-03-01T17:30:00+05:30", "2025-03-01T17:30:00+05:30", 1740830400},
      {"2025-03-01T04:00:00-08:00", "2025-03-01T04:00:00-08:00", 1740830400},
      {"2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.5Z", 1740830400},
      {"2025-03-01T12:00:00.500Z", "2025-03-01T12:00:00.5Z", 1740830400},
      {"2025-03-01T12:00:00.123456789999Z", "2025-03-01T12:00:00.123456789Z", 1740830400},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 951782400},
      {"1900-01-01T00:00:00Z", "1900-01-01T00:00:00Z", -2208988800},
      // A leap second becomes the last nanosecond of the minute before.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z", 1483228799},
      {"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:59.999999999Z", 1483228799},
      {"2017-01-01T05:29:60+05:30", "2017-01-01T05:29:59.999999999+05:30", 1483228799},
      {"2015-06-30T23:59:60Z", "2015-06-30T23:59:59.999999999Z", 1435708799},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(format_rfc3339(*t).value_or("(failed)"), c.written) << c.text;
    EXPECT_EQ(t->unix_millis() / 1000, c.unix_seconds) << c.text;
    auto from_json = timestamp_from_json(Json(c.text));
    ASSERT_TRUE(from_json.has_value());
    EXPECT_EQ(*from_json, *t);
  }
}

TEST(TimestampText, ReadRefusalsNameThePart) {
  struct Case {
    const char* text;
    const char* part;
  };
  const std::vector<Case> cases = {
      {"", "invalid year"},
      {"202-03-01T12:00:00Z", "invalid year"},
      {"+2025-03-01T12:00:00Z", "invalid year"},
      {"2025/03-01T12:00:00Z", "invalid month"},
      {"2025-3-01T12:00:00Z", "invalid month"},
      {"2025-13-01T12:00:00Z", "invalid month"},
      {"2025-00-01T12:00:00Z", "invalid month"},
      {"2025-03-1T12:00:00Z", "invalid day"},
      {"2025-03-00T12:00:00Z", "invalid day"},
      {"2025-02-29T12:00:00Z", "invalid day"},
      {"1900-02-29T12:00:00Z", "invalid day"},
      {"2024-02-30T12:00:00Z", "invalid day"},
      {"2025-04-31T12:00:00Z", "invalid day"},
      {"2025-03-01", "invalid separator"},
      {"2025-03-01\xc3\xa4" "12:00:00Z", "invalid hour"},
      {"2025-03-01TT12:00:00Z", "invalid hour"},
      {"2025-03-01T24:00:00Z", "invalid hour"},
      {"2025-03-01T12-00:00Z", "invalid minute"},
      {"2025-03-01T12:60:00Z", "invalid minute"},
      {"2025-03-01T12:00Z", "invalid second"},
      {"2025-03-01T12:00:61Z", "invalid second"},
      {"2025-03-01T12:00:00.Z", "invalid subsecond"},
      {"2025-03-01T12:00:00", "invalid offset hour"},
      {"2025-03-01T12:00:00 Z", "invalid offset hour"},
      {"2025-03-01T12:00:00+24:00", "invalid offset hour"},
      {"2025-03-01T12:00:00+5:00", "invalid offset hour"},
      {"2025-03-01T12:00:00+05", "invalid offset minute"},
      {"2025-03-01T12:00:00+0530", "invalid offset minute"},
      {"2025-03-01T12:00:00+05:60", "invalid offset minute"},
      {"2025-03-01T12:00:00Zx", "after the offset"},
      {"2025-03-01T12:00:00+05:30:00", "after the offset"},
      // Leap seconds only at the end of a UTC month.
      {"2025-03-01T12:00:60Z", "invalid second"},
      {"2025-03-01T23:59:60Z", "invalid second"},
      {"2025-02-28T23:58:60Z", "invalid second"},
      {"2016-12-31T23:59:60+01:00", "invalid second"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_THAT(t.error(), HasSubstr(c.part)) << c.text;
  }
}

TEST(TimestampJson, TextFormIsAJsonString) {
  const Timestamp t = Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 500'000'000);
  auto json = timestamp_to_json(t);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, Json("2025-03-01T12:00:00.5Z"));

  for (const Json& not_text : {Json(5), Json(nullptr), Json::array({2025, 60, 12, 0, 0, 0, 0, 0, 0})}) {
    auto read = timestamp_from_json(not_text);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error(), HasSubstr("invalid type"));
  }
}

TEST(TimestampArray, ReadsTheNineParts) {
  auto t = timestamp_from_json_array(Json::array({2025, 60, 12, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->month(), 3u);
  EXPECT_EQ(t->day(), 1u);
  EXPECT_EQ(format_rfc3339(*t).value_or(""), "2025-03-01T12:00:00Z");

  auto leap_day = timestamp_from_json_array(Json::array({2024, 366, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(leap_day.has_value()) << leap_day.error();
  EXPECT_EQ(format_rfc3339(*leap_day).value_or(""), "2024-12-31T00:00:00Z");

  // Offset parts given with mixed signs take the sign of the hours.
  auto mixed = timestamp_from_json_array(Json::array({2025, 60, 12, 0, 0, 0, 5, -30, 0}));
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(format_rfc3339(*mixed).value_or(""), "2025-03-01T12:00:00+05:30");
}

TEST(TimestampArray, RoundTrips) {
  const std::vector<Timestamp> cases = {
      Timestamp::from_civil(2025, 3, 1, 12),
      Timestamp::from_civil(2024, 12, 31, 23, 59, 59, 999'999'999),
      with_offset(Timestamp::from_civil(-9999, 1, 1), -25, -59, -59),
      with_offset(Timestamp::from_civil(9999, 12, 31, 1, 2, 3, 4), 25, 59, 59),
      with_offset(Timestamp::from_civil(1969, 7, 20, 20, 17), 0, 0, 30),
  };
  for (const auto& t : cases) {
    const Json json = timestamp_to_json_array(t);
    ASSERT_EQ(json.size(), 9u);
    auto back = timestamp_from_json_array(json);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(timestamp_to_json_array(with_offset(Timestamp::from_civil(2025, 3, 1, 12, 0, 5, 7), -3, -30)),
            Json::array({2025, 60, 12, 0, 5, 7, -3, -30, 0}));
}

TEST(TimestampArray, Refusals) {
  auto base = [] { return Json::array({2025, 60, 12, 0, 0, 0, 0, 0, 0}); };
  auto with = [&](std::size_t index, Json value) {
    Json a = base();
    a[index] = std::move(value);
    return a;
  };
  struct Case {
    Json value;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {Json("2025-03-01T12:00:00Z"), "invalid type"},
      {Json::object(), "invalid type"},
      {Json::array(), "ends before the year"},
      {Json::array({2025, 60}), "ends before the hour"},
      {Json::array({2025, 60, 12, 0, 0, 0, 0, 0}), "ends before the offset seconds"},
      {Json::array({2025, 60, 12, 0, 0, 0, 0, 0, 0, 0}), "fewer elements"},
      {with(0, 10000), "invalid year"},
      {with(0, -10000), "invalid year"},
      {with(0, std::int64_t{1} << 31), "from -2147483648 to 2147483647"},
      {with(1, 366), "invalid day of the year"},
      {with(1, 0), "invalid day of the year"},
      {with(1, 65536), "from 0 to 65535"},
      {with(2, 24), "invalid hour"},
      {with(2, 256), "from 0 to 255"},
      {with(2, -1), "from 0 to 255"},
      {with(2, 12.0), "invalid type for the hour"},
      {with(2, "12"), "invalid type for the hour"},
      {with(2, nullptr), "invalid type for the hour"},
      {with(3, 60), "invalid minute"},
      {with(4, 60), "invalid second"},
      {with(5, 1'000'000'000), "invalid nanosecond"},
      {with(5, std::int64_t{1} << 32), "from 0 to 4294967295"},
      {with(6, 26), "invalid offset hours"},
      {with(6, -26), "invalid offset hours"},
      {with(6, 128), "from -128 to 127"},
      {with(7, 60), "invalid offset minutes"},
      {with(8, -60), "invalid offset seconds"},
  };
  for (const auto& c : cases) {
    auto t = timestamp_from_json_array(c.value);
    ASSERT_FALSE(t.has_value()) << c.value.dump();
    EXPECT_THAT(t.error(), HasSubstr(c.fault)) << c.value.dump();
  }
}

TEST(TimestampClock, UnixNanosRoundTripAndCivilParts) {
  struct Case {
    std::int64_t nanos;
    const char* text;
    unsigned month;
    unsigned day;
    std::int64_t millis;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z", 1, 1, 0},
      {-1, "1969-12-31T23:59:59.999999999Z", 12, 31, -1},
      {1'740'830'400'000'000'000, "2025-03-01T12:00:00Z", 3, 1, 1'740'830'400'000},
      {951'782'400'123'456'789, "2000-02-29T00:00:00.123456789Z", 2, 29, 951'782'400'123},
      {-2'208'988'800'000'000'000, "1900-01-01T00:00:00Z", 1, 1, -2'208'988'800'000},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z", 9, 21, -9'223'372'036'855},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z", 4, 11, 9'223'372'036'854},
  };
  for (const auto& c : cases) {
    const Timestamp t = Timestamp::from_unix_nanos(c.nanos);
    EXPECT_EQ(format_rfc3339(t).value_or(""), c.text);
    EXPECT_EQ(t.unix_nanos(), c.nanos);
    EXPECT_EQ(t.unix_millis(), c.millis);
    EXPECT_EQ(t.month(), c.month);
    EXPECT_EQ(t.day(), c.day);
  }
  EXPECT_EQ(Timestamp::from_civil(9999, 1, 1).unix_nanos(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Timestamp::from_civil(-9999, 1, 1).unix_nanos(), std::numeric_limits<std::int64_t>::min());
  // The offset moves the local parts, not the instant.
  auto shifted = parse_rfc3339("2025-03-01T17:30:00+05:30");
  ASSERT_TRUE(shifted.has_value());
  EXPECT_EQ(shifted->unix_nanos(), 1'740'830'400'000'000'000);
}

TEST(TimestampClock, NowIsTheSystemClockInUtc) {
  auto read = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = read();
  const Timestamp t = Timestamp::now();
  const std::int64_t after = read();
  EXPECT_GE(t.unix_nanos(), before);
  EXPECT_LE(t.unix_nanos(), after);
  EXPECT_EQ(t.offset_hours, 0);
  EXPECT_EQ(t.offset_minutes, 0);
  EXPECT_EQ(t.offset_seconds, 0);
}

}  // namespace
}  // namespace qiv

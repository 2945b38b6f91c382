/*
 * Pins the timing check, the limit for chats, new schedule records and the wording of timings and
 * run times. Most tests are tables of JSON timings that `read` turns into When values, each
 * compared with an exact text, so a changed message or normal form shows up here. Times are
 * counted from the fixed kCheckNow, never from the real clock. Tests whose result depends on the
 * computer's zone set it first with a ScopedComputerZone.
 */
#include <gtest/gtest.h>

#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/orchestrate/schedules/timing_check.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::uint64_t kCheckNow = 1791190800000;  // Mon 2026-10-05T09:00Z

// Dereferences without looking, so a row must hold JSON that reads as a timing. It does not call
// `checked`, which lets tests pass on timings the check would refuse.
When read(const char* json) { return *When::from_value(Json::parse(json)); }

// Rows with several faults fix the order of the rules: the first has a bad zone, two forms, a bad
// time and too short an interval, and the zone is what gets reported. Likewise "x" with
// every_minutes is refused for having two forms before the time is parsed. In "0,3 9 * * *" only
// every second gap is 3 minutes, so one comparison would not be enough in general.
TEST(WhenCheck, RefusalsInCheckOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tz":" Mars/Base ","at":"x","every_minutes":1})", "`Mars/Base` is not a time zone; use an IANA name, e.g. Europe/Madrid"},
      {R"({"tz":"/etc/passwd","at":"09:00"})", "`/etc/passwd` is not a time zone; use an IANA name, e.g. Europe/Madrid"},
      {R"({"cron":"   "})", "say when: at (HH:MM), every_minutes, or cron"},
      {R"({})", "say when: at (HH:MM), every_minutes, or cron"},
      {R"({"at":"x","every_minutes":1})", "give one of at, every_minutes or cron, not several"},
      {R"({"at":"09:00","cron":"* * * * *"})", "give one of at, every_minutes or cron, not several"},
      {R"({"every_minutes":10,"date":"2026-10-15"})", "a date goes with at (HH:MM)"},
      {R"({"cron":"0 9 * * *","days":["mon"]})", "days go with at, not with every_minutes or cron"},
      {R"({"every_minutes":4})", "every_minutes must be at least 5"},
      {R"({"every_minutes":0})", "every_minutes must be at least 5"},
      {R"({"at":""})", "`` is not a time of day; use HH:MM, e.g. 09:00"},
      {R"({"at":"09:00","date":" 2026-02-30 "})", "`2026-02-30` is not a date; use YYYY-MM-DD, e.g. 2026-10-15"},
      {R"({"at":"09:00","date":"2026-10-15","days":["mon"]})", "give a date or days, not both"},
      {R"({"at":"09:00","days":["mon","x-day"]})", "`x-day` is not a day; use mon .. sun, weekdays or weekends"},
      {R"({"cron":"0 9 * *"})", "`0 9 * *` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * *`"},
      {R"({"cron":"*/2 * * * *"})", "`*/2 * * * *` runs more often than every 5 minutes"},
      {R"({"cron":"0,3 9 * * *"})", "`0,3 9 * * *` runs more often than every 5 minutes"},
      {R"({"cron":"0 0 30 2 *"})", "`0 0 30 2 *` never runs"},
      {R"({"cron":"0 0 30 2 *","once":true})", "`0 0 30 2 *` never runs"},
  };
  for (auto [json, message] : cases) {
    auto checked = read(json).checked(kCheckNow);
    // Ends the test at the first row that passes, since reading error() below needs a refusal.
    ASSERT_FALSE(checked) << json;
    EXPECT_EQ(checked.error(), message) << json;
  }
}

TEST(WhenCheck, NormalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"at":"7:5","date":" 2026-10-15 "})", R"({"at":"07:05","date":"2026-10-15","once":true})"},
      {R"({"at":"9:00","days":["Sunday","weekdays","sat"]})", R"({"at":"09:00"})"},
      {R"({"at":"9:00","days":["fri","mon","Mon"]})", R"({"at":"09:00","days":["mon","fri"]})"},
      {R"({"cron":"  0   9 * *  1-5 ","tz":"europe/madrid"})", R"({"cron":"0 9 * * 1-5","tz":"Europe/Madrid"})"},
      {R"({"cron":"*/5 * * * *"})", R"({"cron":"*/5 * * * *"})"},
      {R"({"cron":"*/2 * * * *","once":true})", R"({"cron":"*/2 * * * *","once":true})"},
      {R"({"every_minutes":5,"tz":"  "})", R"({"every_minutes":5})"},
      {R"({"at":"09:00","tz":"utc"})", R"({"at":"09:00","tz":"UTC"})"},
      {R"({"at":"09:00","date":"2020-01-01"})", R"({"at":"09:00","date":"2020-01-01","once":true})"},
  };
  for (auto [json, normal] : cases) {
    auto checked = read(json).checked(kCheckNow);
    ASSERT_TRUE(checked) << json << ": " << checked.error();
    // Compared as written text, so a field that should have been dropped, such as the blank tz,
    // fails the row as well.
    EXPECT_EQ(checked->write_text(), normal) << json;
  }
}

TEST(WhenCheck, NewRecords) {
  // Fixes the zone that `create` falls back on, so the expected times hold on any machine.
  tz::ScopedComputerZone computer(*tz::find_zone("Europe/Madrid"));
  auto daily = ScheduleRecord::create("p", "writer", {}, read(R"({"at":"10:00"})"), kCheckNow);
  EXPECT_EQ(daily.when.tz, "Europe/Madrid");
  EXPECT_EQ(daily.says, "every day at 10:00");
  // kCheckNow is already 11:00 in Madrid, past today's 10:00, so the first run is 23 hours later:
  // 1791190800000 + 82,800,000.
  EXPECT_EQ(daily.next_ms, 1791273600000u);  // Tue 10:00 in Madrid, 08:00Z
  EXPECT_EQ(daily.created_ms, kCheckNow);
  EXPECT_EQ(daily.retries, 2u);
  EXPECT_EQ(daily.if_missed, IfMissed::once);
  EXPECT_EQ(daily.version, 0u);
  // Two characters of prefix and the first eight of the uuid, which come before its first dash and
  // so are all hex digits.
  ASSERT_EQ(daily.id.size(), 10u);
  EXPECT_EQ(daily.id.substr(0, 2), "s-");
  EXPECT_EQ(daily.id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  auto interval = ScheduleRecord::create("p", "writer", {}, read(R"({"every_minutes":30})"), kCheckNow);
  EXPECT_FALSE(interval.when.tz);
  // An interval is counted from the moment of creation: 30 minutes are 1,800,000 ms.
  EXPECT_EQ(interval.next_ms, kCheckNow + 1'800'000);
  auto past = ScheduleRecord::create("p", "writer", {}, read(R"({"at":"09:00","date":"2020-01-01","once":true})"), kCheckNow);
  // A record can be created for a moment already gone; it simply has no next run.
  EXPECT_FALSE(past.next_ms);
  // A zone made from a bare offset has no name to store, so the record stays without a tz instead
  // of getting an invented one.
  tz::ScopedComputerZone unnamed(tz::Zone::fixed(0));
  EXPECT_FALSE(ScheduleRecord::create("p", "w", {}, read(R"({"at":"10:00"})"), kCheckNow).when.tz);
}

// These timings skip the check, so the wording must cope with what it would refuse: an interval of
// 1 minute, a date that does not parse (told as a daily time) and a cron that does not parse
// (quoted as it stands). Intervals use the largest unit that divides them: 2880 minutes are 2
// days, but 1500 are 25 hours and 90 stay minutes.
TEST(ScheduleWords, Descriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"every_minutes":5})", "every 5 minutes"},
      {R"({"every_minutes":60})", "every hour"},
      {R"({"every_minutes":90})", "every 90 minutes"},
      {R"({"every_minutes":120})", "every 2 hours"},
      {R"({"every_minutes":1440})", "every day"},
      {R"({"every_minutes":1500})", "every 25 hours"},
      {R"({"every_minutes":2880})", "every 2 days"},
      {R"({"every_minutes":1})", "every minute"},
      {R"({"every_minutes":60,"once":true})", "once, in 1 hour"},
      {R"({"every_minutes":30,"once":true})", "once, in 30 minutes"},
      {R"({"at":"09:00"})", "every day at 09:00"},
      {R"({"at":"09:00","once":true})", "once at 09:00"},
      {R"({"at":"09:00","days":["mon"]})", "every Monday at 09:00"},
      {R"({"at":"09:00","days":["mon","wed","fri"]})", "every Monday, Wednesday, Friday at 09:00"},
      {R"({"at":"09:00","days":["sat","sun"]})", "every weekend day at 09:00"},
      {R"({"at":"09:00","days":["mon","tue","wed","thu","fri"]})", "every weekday at 09:00"},
      {R"({"at":"09:00","days":["fri"],"once":true})", "once, on the next Friday at 09:00"},
      {R"({"at":"17:30","date":"2026-10-15"})", "once on 15 Oct 2026 at 17:30"},
      {R"({"at":"17:30","date":"2026-10-05","once":true})", "once on 5 Oct 2026 at 17:30"},
      {R"({"at":"17:30","date":"someday"})", "every day at 17:30"},
      {R"({"cron":"0 9 * * 1-5"})", "on weekdays at 09:00"},
      {R"({"cron":"0 9 * * 1-5","once":true})", "once, on weekdays at 09:00"},
      {R"({"cron":"15,45 * * * *"})", "on the times `15,45 * * * *` gives"},
      {R"({"cron":"bad"})", "on the times `bad` gives"},
  };
  for (auto [json, words] : cases) EXPECT_EQ(schedule_describe(read(json)), words) << json;
}

// Unlike the table above, this path goes through the check: "9:00" comes out padded, "Monday" is
// understood, and a refusal is returned as the error. The unknown key "x" is ignored, and a given
// zone follows in brackets.
TEST(ScheduleWords, DescribeWhenValue) {
  using Described = std::expected<std::string, std::string>;
  const struct {
    const char* json;
    Described described;
  } cases[] = {
      {R"({"at":"9:00","days":["Monday"],"tz":"Europe/Madrid","x":1})", "every Monday at 09:00 (Europe/Madrid)"},
      {R"({"every_minutes":10})", "every 10 minutes"},
      {"{}", std::unexpected("say when: at (HH:MM), every_minutes, or cron")},
      {R"({"every_minutes":2})", std::unexpected("every_minutes must be at least 5")},
      // A timing that does not read is one with nothing set.
      {R"({"at":9})", std::unexpected("say when: at (HH:MM), every_minutes, or cron")},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_when_value(Json::parse(c.json), kCheckNow), c.described) << c.json;
}

TEST(ScheduleWords, RunTimes) {
  tz::ScopedComputerZone computer(*tz::find_zone("Europe/Madrid"));
  const auto utc = *tz::find_zone("UTC");
  // Up to six days either way a weekday names one day only; on the seventh it would repeat
  // today's, so the date is added.
  constexpr std::uint64_t kSixDays = 518'400'000;
  EXPECT_EQ(time_text(kCheckNow + 3 * 86'400'000, utc, kCheckNow), "Thu 09:00");
  EXPECT_EQ(time_text(kCheckNow + kSixDays, utc, kCheckNow), "Sun 09:00");
  // One millisecond over the six days is enough to bring in the date.
  EXPECT_EQ(time_text(kCheckNow + kSixDays + 1, utc, kCheckNow), "Sun 11 Oct 09:00");
  EXPECT_EQ(time_text(kCheckNow - 7 * 86'400'000, utc, kCheckNow), "Mon 28 Sep 09:00");
  EXPECT_EQ(time_text(kCheckNow - kSixDays, utc, kCheckNow), "Tue 09:00");
  // Past the last instant a schedule may have, the text is empty.
  EXPECT_EQ(time_text(kLastScheduleInstantMs + 1, utc, kCheckNow), "");
  EXPECT_EQ(local_time_text(kCheckNow, kCheckNow), "Mon 11:00");

  When madrid = read(R"({"at":"09:00","tz":"Europe/Madrid"})");
  When york = read(R"({"at":"09:00","tz":"America/New_York"})");
  When none = read(R"({"at":"09:00"})");
  When berlin = read(R"({"at":"09:00","tz":"Europe/Berlin"})");
  // The zone is shown only when it differs from the computer's, here Madrid; a timing without tz
  // counts as being in the computer's zone.
  EXPECT_EQ(run_time_text(madrid, kCheckNow, kCheckNow), "Mon 11:00");
  EXPECT_EQ(run_time_text(none, kCheckNow, kCheckNow), "Mon 11:00");
  EXPECT_EQ(run_time_text(york, kCheckNow, kCheckNow), "Mon 05:00 EDT");
  // Berlin shows the same wall time as Madrid at this instant and still gets its label, so the
  // zones are not compared by offset. The instant is 07:33Z, after the end of summer time, hence
  // CET and 08:33.
  EXPECT_EQ(run_time_text(berlin, 1793000000000, kCheckNow), "Mon 26 Oct 08:33 CET");
  ScheduleRecord record;
  record.when = york;
  // Without a next run there is no text at all, rather than an empty one.
  EXPECT_EQ(schedule_next_text(record, kCheckNow), std::nullopt);
  record.next_ms = kCheckNow;
  EXPECT_EQ(schedule_next_text(record, kCheckNow), "Mon 05:00 EDT");
}

}  // namespace
}  // namespace qiv::orchestrate

namespace qiv::orchestrate {
namespace {

// The start at 23:10 is chosen so that the first gap of the "0,50 23" row is wide and only a later
// one is too short. Gaps of exactly an hour, by interval or by cron, must pass.
TEST(WhenCheck, ChatTimingsRunAtMostHourly) {
  constexpr std::uint64_t k2310 = 1791241800000;  // Mon 2026-10-05T23:10Z
  const std::pair<const char*, bool> cases[] = {
      {R"({"every_minutes":30})", false},
      {R"({"every_minutes":60})", true},
      {R"({"at":"09:00"})", true},
      {R"({"cron":"0 * * * *","tz":"UTC"})", true},
      // From 23:10: 23:50, then 23:00 and 23:50 the next day; the first two
      // runs lie almost a day apart, the next two 50 minutes.
      {R"({"cron":"0,50 23 * * *","tz":"UTC"})", false},
      {R"({"cron":"0 9,23 * * *","tz":"UTC"})", true},
      {R"({"cron":"30 9 * * *","tz":"UTC"})", true},
  };
  for (auto [json, allowed] : cases) {
    auto when = *When::from_value(Json::parse(json));
    auto checked = chat_timing_check(when, k2310);
    EXPECT_EQ(checked.has_value(), allowed) << json;
    if (!checked) {
      EXPECT_EQ(checked.error(), "runs set from a chat are at most once an hour");
    }
  }
}

// Shows that the function handed to the draft check returns both outcomes of `checked` untouched:
// the normal form with `once` filled in, and the refusal text.
TEST(WhenCheck, TheDraftCheckSeamIsTheTimingCheck) {
  auto check = schedule_timing_check([] { return kCheckNow; });
  When dated = *When::from_value(Json::parse(R"({"at":"9:00","date":"2026-10-06"})"));
  EXPECT_EQ(check(dated)->write_text(), R"({"at":"09:00","date":"2026-10-06","once":true})");
  When never = *When::from_value(Json::parse(R"({"cron":"0 0 30 2 *"})"));
  EXPECT_EQ(check(never).error(), "`0 0 30 2 *` never runs");
}

}  // namespace
}  // namespace qiv::orchestrate

/*
 * Checks the timing rules as pure calculations, with instants given in milliseconds and no store
 * or orchestrator. The parsers are tested first, then a table of known instants covers zones,
 * clock changes and cron day rules. The remaining tests cover dates, intervals, the fallback zone,
 * moving past a slot and choosing the due records. Zones are named in each case or pinned for the
 * test, so results do not depend on the machine.
 */
#include "qiv/orchestrate/schedules/next_run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qiv::orchestrate {
namespace {

// The zone is always set here, even when it is empty text; a test that wants no zone has to reset
// the field afterwards.
When at(std::string time, std::string zone, std::vector<std::string> days = {}) {
  When when;
  when.at = std::move(time);
  when.tz = std::move(zone);
  when.days = std::move(days);
  return when;
}

When cron(std::string text, std::optional<std::string> zone = "UTC") {
  When when;
  when.cron = std::move(text);
  when.tz = std::move(zone);
  return when;
}

TEST(NextRun, TimesOfDayReadLeniently) {
  EXPECT_EQ(parse_time_of_day("9:5"), (std::pair{9u, 5u}));
  EXPECT_EQ(parse_time_of_day(" 07 : 30 "), (std::pair{7u, 30u}));
  // A plus sign is accepted before either number, whereas the minus in "-1:00" below is refused.
  EXPECT_EQ(parse_time_of_day("+7:+05"), (std::pair{7u, 5u}));
  // These cover a missing colon, a second colon, values just out of range, a sign, letters and an
  // empty hour. Each refusal must quote the input unchanged.
  for (auto bad : {"0930", "09:00:00", "24:00", "", "09:60", "-1:00", "ab:cd", ":30"}) {
    auto read = parse_time_of_day(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(), fmt::format("`{}` is not a time of day; use HH:MM, e.g. 09:00", bad));
  }
}

TEST(NextRun, DayTokens) {
  EXPECT_EQ(parse_day_token("Monday"), std::vector<unsigned>{1});
  EXPECT_EQ(parse_day_token(" MON "), std::vector<unsigned>{1});
  EXPECT_EQ(parse_day_token("tues"), std::vector<unsigned>{2});
  EXPECT_EQ(parse_day_token("thursday"), std::vector<unsigned>{4});
  EXPECT_EQ(parse_day_token("weekdays"), (std::vector<unsigned>{1, 2, 3, 4, 5}));
  EXPECT_EQ(parse_day_token("Weekend"), (std::vector<unsigned>{6, 0}));
  EXPECT_EQ(parse_day_token("every day")->size(), 7u);
  // Two letters are too few to match a name. The refusal shows the token trimmed and in lower
  // case, unlike the time parser, which quotes its input as given.
  EXPECT_EQ(parse_day_token(" Mo ").error(), "`mo` is not a day; use mon .. sun, weekdays or weekends");
}

// Instants computed once with Python's zoneinfo from the same local times.
TEST(NextRun, KnownInstantsThroughClockChanges) {
  // An empty `next` means that the schedule has no further run.
  struct Case {
    When when;
    std::uint64_t after;
    std::optional<std::uint64_t> next;
  };
  const Case cases[] = {
      // Madrid springs forward: 02:30 does not exist and runs at 03:30 (01:30Z).
      {at("02:30", "Europe/Madrid"), 1774699200000, 1774747800000},
      {cron("30 2 * * *", "Europe/Madrid"), 1774699200000, 1774747800000},
      // Madrid falls back: the earlier 02:30 (00:30Z).
      {at("02:30", "Europe/Madrid"), 1792843200000, 1792888200000},
      {cron("30 2 * * *", "Europe/Madrid"), 1792843200000, 1792888200000},
      // Past 2037, where the zone files give a rule rather than transitions.
      {at("02:30", "Europe/Madrid"), 2550657600000, 2550702600000},
      {cron("30 2 * * *", "Europe/Madrid"), 2550657600000, 2550702600000},
      {at("02:30", "America/New_York"), 1772884800000, 1772955000000},
      {at("01:30", "America/New_York"), 1793448000000, 1793511000000},
      {cron("30 1 * * *", "America/New_York"), 1793448000000, 1793511000000},
      // The next 29 February lies within five years; 31 February never comes.
      {cron("0 0 29 2 *"), 1772323200000, 1835395200000},
      {cron("0 0 29 2 *"), 1930003200000, 1961625600000},
      {cron("0 0 31 2 *"), 1772323200000, std::nullopt},
      // Day rules of cron: 2026-06-01 is a Monday and the 1st.
      {cron("0 9 1 * 1"), 1780228800000, 1780304400000},
      {cron("0 9 1 * 1"), 1780358400000, 1780909200000},
      {cron("0 9 * * 1"), 1780358400000, 1780909200000},
      {cron("0 9 */2 * 1"), 1780358400000, 1781514000000},
      // Time of day on a Monday 10:00 in Madrid: the next Monday at 09:00.
      {at("09:00", "Europe/Madrid", {"mon"}), 1791187200000, 1791788400000},
      // At 08:59 the same day; at exactly 09:00 the next day.
      {at("09:00", "Europe/Madrid"), 1791183540000, 1791183600000},
      {at("09:00", "Europe/Madrid"), 1791183600000, 1791270000000},
      {cron("not a cron"), 0, std::nullopt},
      {at("25:00", "UTC"), 0, std::nullopt},
      {at("09:00", "UTC"), kLastScheduleInstantMs + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule_next_run_ms(c.when, c.after), c.next) << c.when.write_text() << " after " << c.after;
    When once = c.when;
    // `once` takes effect when a slot is advanced, not when the next run is computed, so each case
    // must give the same answer with it set.
    once.once = true;
    EXPECT_EQ(schedule_next_run_ms(once, c.after), c.next) << "once: " << c.when.write_text();
  }
}

TEST(NextRun, DatesAndIntervals) {
  When dated = at("09:00", "UTC");
  dated.date = "2026-10-05";
  EXPECT_EQ(schedule_next_run_ms(dated, 1791100000000), 1791190800000u);  // 2026-10-05T09:00Z
  EXPECT_EQ(schedule_next_run_ms(dated, 1791194400000), std::nullopt);  // 10:00 the same day
  // A day that is not in the calendar gives no run; it does not roll over into March.
  dated.date = "2026-02-30";
  EXPECT_EQ(schedule_next_run_ms(dated, 0), std::nullopt);
  When every;
  every.every_minutes = 30;
  // An interval does not look up its zone, so an unknown name makes no difference.
  every.tz = "Nowhere/Else";
  EXPECT_EQ(schedule_next_run_ms(every, 1000), 1'801'000u);
  // Intervals also pass the ceiling that stops the calendar forms: 5 + 1,800,000 ms beyond it is
  // still returned.
  EXPECT_EQ(schedule_next_run_ms(every, kLastScheduleInstantMs + 5), kLastScheduleInstantMs + 1'800'005);
}

TEST(NextRun, UnknownZonesAndNoZoneUseTheComputers) {
  tz::ScopedComputerZone computer(*tz::find_zone("Europe/Madrid"));
  EXPECT_EQ(schedule_next_run_ms(at("02:30", "Not/AZone"), 1774699200000), 1774747800000u);
  When bare = at("02:30", "");
  // The helper stored empty text, so the reset is what tests a timing with no zone at all.
  bare.tz.reset();
  EXPECT_EQ(schedule_next_run_ms(bare, 1774699200000), 1774747800000u);
  // Only the zone matters in this call; the time "1" is not parsed. A name that is not in the zone
  // database falls back to the pinned Madrid.
  EXPECT_EQ(schedule_zone(at("1", "/etc/passwd")).name(), "Europe/Madrid");
  EXPECT_EQ(computer_zone_name(), "Europe/Madrid");
  // Takes over from Madrid for the rest of the test. A fixed offset has a zone but no name to
  // report.
  tz::ScopedComputerZone offset(tz::Zone::fixed(3600));
  EXPECT_EQ(computer_zone_name(), std::nullopt);
}

TEST(NextRun, AdvanceContinuesWithTheFirstSlotStillToCome) {
  ScheduleRecord schedule;
  schedule.when = cron("0 * * * *");
  // Slot 10:00 dealt with at 13:20: the next is 14:00, not 11:00.
  schedule.advance_next(1791194400000, 1791206400000);
  EXPECT_EQ(schedule.next_ms, 1791208800000u);
  // Dealt with at 10:01: the slot after 10:00 is still to come.
  schedule.advance_next(1791194400000, 1791194460000);
  EXPECT_EQ(schedule.next_ms, 1791198000000u);
  schedule.when.once = true;
  schedule.advance_next(1791194400000, 1791194460000);
  EXPECT_EQ(schedule.next_ms, std::nullopt);
}

TEST(NextRun, DueSchedules) {
  std::map<std::string, ScheduleRecord, std::less<>> schedules;
  auto add = [&](std::string id, std::optional<std::uint64_t> next, bool paused = false,
                 std::optional<std::uint64_t> retry = std::nullopt) {
    ScheduleRecord record;
    record.id = id;
    record.next_ms = next;
    record.paused = paused;
    record.admission_retry_ms = retry;
    schedules.emplace(id, record);
  };
  // At time 100, s-a is due exactly on its slot and s-b is one millisecond early. s-c is paused
  // although its slot has passed, and s-d has no slot. s-e and s-f differ only in the retry time:
  // 101 still holds the record back, 100 lets it through.
  add("s-a", 100);
  add("s-b", 101);
  add("s-c", 50, true);
  add("s-d", std::nullopt);
  add("s-e", 90, false, 101);
  add("s-f", 90, false, 100);
  std::vector<std::string> ids;
  for (const auto& record : due_schedules(schedules, 100)) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-a", "s-f"}));
}

}  // namespace
}  // namespace qiv::orchestrate

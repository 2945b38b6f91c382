/*
 * Checks zone lookup, conversion between instants and local times, replacement of the computer's
 * zone, and strict date reading against fixed expected values. Named zones come from the installed
 * database through find_zone, so the daylight-saving cases depend on its 2026 rules for Madrid and
 * New York. The computer's zone is replaced through nested scoped objects, and the end of the
 * inner scope must bring the outer zone back.
 */
#include "qiv/core/time_zone.hpp"

#include <gtest/gtest.h>

namespace qiv::tz {
namespace {

TEST(TimeZone, NamesAreFoundInAnyCaseAndSpelledAsTheDatabaseDoes) {
  for (auto [asked, own] : {std::pair{"europe/madrid", "Europe/Madrid"}, {"EUROPE/MADRID", "Europe/Madrid"},
                            {"utc", "UTC"}, {"US/Eastern", "US/Eastern"}, {"etc/utc", "Etc/UTC"}}) {
    auto zone = find_zone(asked);
    ASSERT_TRUE(zone) << asked;
    EXPECT_EQ(zone->name(), own) << asked;
  }
  // Paths must fail even if they would lead to a real file, and "Europe" is only the leading part
  // of zone names.
  for (auto bad : {"/etc/passwd", "../../etc/passwd", "Europe/Nowhere", "", "Europe", "posixrules/../UTC"}) {
    EXPECT_FALSE(find_zone(bad)) << bad;
  }
}

TEST(TimeZone, LocalTimesInGapsAndFoldsTakeTheOffsetBeforeTheChange) {
  auto madrid = *find_zone("Europe/Madrid");
  auto york = *find_zone("America/New_York");
  // 2026-03-29T01:30Z, 2026-10-25T00:30Z, 2026-03-08T07:30Z, 2026-11-01T05:30Z.
  EXPECT_EQ(madrid.instant_of({2026, 3, 29}, 2, 30), 1774747800000);
  // The repeated 02:30 takes the summer offset of +2 and gives 00:30Z; the later reading at +1
  // would be 01:30Z.
  EXPECT_EQ(madrid.instant_of({2026, 10, 25}, 2, 30), 1792888200000);
  EXPECT_EQ(york.instant_of({2026, 3, 8}, 2, 30), 1772955000000);
  EXPECT_EQ(york.instant_of({2026, 11, 1}, 1, 30), 1793511000000);
  // 02:30 at the old offset of +1 is 01:30Z, when +2 is already in force, so the instant reads
  // back as 03:30.
  auto local = madrid.local(1774747800000);
  EXPECT_EQ(local.date, (CivilDate{2026, 3, 29}));
  EXPECT_EQ(local.hour, 3u);
  EXPECT_EQ(local.minute, 30u);
  EXPECT_EQ(local.weekday, 0u);
  EXPECT_EQ(madrid.abbreviation(1774747800000), "CEST");
  // This instant is 130 minutes earlier, 23:20Z on 28 March, before the change at 01:00Z.
  EXPECT_EQ(madrid.abbreviation(1774740000000), "CET");
}

// Schedules run to the year 9999, far past where the system clock's
// nanoseconds end (2262), and instants before 1970 floor to their second.
TEST(TimeZone, LocalTimesReadFromBefore1970ToTheYear9999) {
  const auto utc = *find_zone("UTC");
  const struct {
    std::int64_t ms;
    CivilDate date;
    unsigned hour;
    unsigned minute;
  } cases[] = {
      {253'402'300'740'000, {9999, 12, 31}, 23, 59},
      {9'377'690'520'000, {2267, 3, 3}, 2, 2},
      {-500, {1969, 12, 31}, 23, 59},
      {0, {1970, 1, 1}, 0, 0},
  };
  // The -500 ms case must floor to second -1, 23:59:59 of the day before; rounding toward zero
  // would give 1970-01-01 00:00.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    const auto local = utc.local(c.ms);
    EXPECT_EQ(local.date, c.date);
    EXPECT_EQ(local.hour, c.hour);
    EXPECT_EQ(local.minute, c.minute);
    EXPECT_EQ(utc.abbreviation(c.ms), "UTC");
  }
}

TEST(TimeZone, FixedOffsetsHaveNoName) {
  auto zone = Zone::fixed(3600);
  EXPECT_FALSE(zone.name());
  EXPECT_EQ(zone.local(0).hour, 1u);
  EXPECT_EQ(zone.instant_of({1970, 1, 1}, 1, 0), 0);
}

TEST(TimeZone, TheComputerZoneCanBeReplaced) {
  {
    ScopedComputerZone scoped(*find_zone("Asia/Tokyo"));
    EXPECT_EQ(computer_zone().name(), "Asia/Tokyo");
    {
      ScopedComputerZone inner(Zone::fixed(0));
      EXPECT_FALSE(computer_zone().name());
    }
    EXPECT_EQ(computer_zone().name(), "Asia/Tokyo");
  }
}

TEST(TimeZone, DatesReadStrictly) {
  EXPECT_EQ(read_date("2026-10-15"), (CivilDate{2026, 10, 15}));
  EXPECT_EQ(read_date("2028-02-29"), (CivilDate{2028, 2, 29}));
  for (auto bad : {"2026-02-30", "2026-02-29", "2026-13-01", "2026-00-10", "2026-1-05", " 2026-10-15", "2026/10/15",
                   "2026-10-15T00:00", "", "2026-04-31"}) {
    EXPECT_FALSE(read_date(bad)) << bad;
  }
  EXPECT_EQ(write_date({2026, 3, 5}), "2026-03-05");
  EXPECT_EQ(next_day({2028, 2, 28}), (CivilDate{2028, 2, 29}));
  EXPECT_EQ(next_day({2026, 12, 31}), (CivilDate{2027, 1, 1}));
  EXPECT_EQ(weekday_of({2026, 10, 5}), 1u);
  EXPECT_EQ(weekday_abbrev(1), "Mon");
  EXPECT_EQ(month_abbrev(10), "Oct");
  EXPECT_EQ(month_name(1), "January");
}

}  // namespace
}  // namespace qiv::tz

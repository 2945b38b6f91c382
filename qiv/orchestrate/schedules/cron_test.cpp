/*
 * Checks the cron parser, the day rule and the wording through the public CronExpr interface.
 * Refusals and descriptions are tables of text and expected sentence, and both compare the full
 * wording, so a change of phrase in the code must be made here too. Sets are compared as lists of
 * bit numbers to keep failures readable.
 */
#include "qiv/orchestrate/schedules/cron.hpp"

#include <gtest/gtest.h>

namespace qiv::orchestrate {
namespace {

// Repeats the helper in cron.cpp, which sits in an unnamed namespace there and cannot be reached
// from here.
std::vector<unsigned> bits(std::uint64_t set) {
  std::vector<unsigned> out;
  for (unsigned i = 0; i < 64; ++i) {
    if (set & (std::uint64_t{1} << i)) out.push_back(i);
  }
  return out;
}

TEST(Cron, RefusalsNameTheFieldAndTheReason) {
  // Covers the field count, each field's limits, range order, steps and unreadable values. Where a
  // list or range is at fault, the message quotes the whole field rather than the bad part.
  // 99999999999 is too large for 32 bits, so it is refused as not a number before any range check.
  const std::pair<const char*, const char*> cases[] = {
      {"0 9 * *", "`0 9 * *` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * *`"},
      {"0 9 * * * *", "`0 9 * * * *` needs 5 fields: minute hour day-of-month month day-of-week, e.g. `0 9 1 * *`"},
      {"60 * * * *", "`60`: the minute must be 0 to 59"},
      {"* 24 * * *", "`24`: the hour must be 0 to 23"},
      {"0 0 0 * *", "`0`: the day of the month must be 1 to 31"},
      {"0 0 * 13 *", "`13`: the month must be 1 to 12"},
      {"0 0 * * 8", "`8`: the day of the week (0 or 7 is Sunday) must be 0 to 7"},
      {"0 9 * DEC-JAN *", "`DEC-JAN`: a range must go from low to high"},
      {"5-1 * * * *", "`5-1`: a range must go from low to high"},
      {"*/0 * * * *", "`*/0`: the step must be at least 1"},
      {"*/x * * * *", "`*/x`: the step is not a number"},
      {"*/ * * * *", "`*/`: the step is not a number"},
      {"*/+ * * * *", "`*/+`: the step is not a number"},
      {"*/-1 * * * *", "`*/-1`: the step is not a number"},
      {"1-5,x * * * *", "`1-5,x`: not a number"},
      {"1,,2 * * * *", "`1,,2`: not a number"},
      {"5, * * * *", "`5,`: not a number"},
      {"0 0 * ja *", "`ja`: not a number"},
      {"0 0 * * 1-x", "`1-x`: not a number"},
      {"99999999999 * * * *", "`99999999999`: not a number"},
  };
  for (auto [text, message] : cases) {
    auto cron = CronExpr::parse(text);
    // Must stop the test, since the next line reads the error, which exists only on failure.
    ASSERT_FALSE(cron) << text;
    EXPECT_EQ(cron.error(), message) << text;
  }
}

TEST(Cron, FieldsGiveTheirSets) {
  EXPECT_EQ(bits(CronExpr::parse("5/15 * * * *")->minutes), (std::vector<unsigned>{5, 20, 35, 50}));
  // A step of 1 looks the same as no step, so the value stands alone rather than running to 59.
  EXPECT_EQ(bits(CronExpr::parse("5/1 * * * *")->minutes), (std::vector<unsigned>{5}));
  EXPECT_EQ(bits(CronExpr::parse("+7 * * * *")->minutes), (std::vector<unsigned>{7}));
  EXPECT_EQ(bits(CronExpr::parse("0  9 * *  1")->hours), (std::vector<unsigned>{9}));
  EXPECT_EQ(bits(CronExpr::parse("0 9 * * 7")->weekdays), (std::vector<unsigned>{0}));
  EXPECT_EQ(bits(CronExpr::parse("0 9 * * sun")->weekdays), (std::vector<unsigned>{0}));
  // Saturday to Monday is 6 to 1, extended to 6 to 8; 8 becomes 1 and 7 becomes 0, giving 0, 1 and
  // 6.
  EXPECT_EQ(bits(CronExpr::parse("0 9 * * SAT-MON")->weekdays), (std::vector<unsigned>{0, 1, 6}));
  EXPECT_EQ(bits(CronExpr::parse("0 9 * * fri-mon")->weekdays), (std::vector<unsigned>{0, 1, 5, 6}));
  EXPECT_EQ(bits(CronExpr::parse("0 9 * january,Septembre *")->months), (std::vector<unsigned>{1, 9}));
  EXPECT_EQ(bits(CronExpr::parse("0 9 * * Monday")->weekdays), (std::vector<unsigned>{1}));
  // Steps count from the field's lowest value, which is 1 for days, so the set is 1, 11, 21, 31
  // and not 10, 20, 30.
  EXPECT_EQ(bits(CronExpr::parse("0 0 */10 * *")->days), (std::vector<unsigned>{1, 11, 21, 31}));
  auto star = *CronExpr::parse("0 9 */2 * 1");
  EXPECT_TRUE(star.dom_star);
  EXPECT_FALSE(star.dow_star);
}

TEST(Cron, DaysMatchByTheStarRule) {
  // Neither day field begins with "*", so the 1st or a Monday is enough.
  auto either = *CronExpr::parse("0 9 1 * 1");
  EXPECT_TRUE(either.matches_day(3, 1, 0));   // the 1st, a Sunday
  EXPECT_TRUE(either.matches_day(3, 2, 1));   // a Monday
  EXPECT_FALSE(either.matches_day(3, 3, 2));
  auto mondays = *CronExpr::parse("0 9 * * 1");
  EXPECT_FALSE(mondays.matches_day(3, 1, 0));
  EXPECT_TRUE(mondays.matches_day(3, 2, 1));
  auto odd_mondays = *CronExpr::parse("0 9 */2 * 1");
  EXPECT_TRUE(odd_mondays.matches_day(3, 3, 1));
  EXPECT_FALSE(odd_mondays.matches_day(3, 2, 1));
  EXPECT_FALSE(odd_mondays.matches_day(3, 3, 2));
  auto january = *CronExpr::parse("0 9 * 1 *");
  EXPECT_FALSE(january.matches_day(2, 1, 1));
  // The hours come back ascending although the text gives 17 before 8, because they pass through a
  // bit set.
  EXPECT_EQ(CronExpr::parse("30 17,8 * * *")->times(),
            (std::vector<std::pair<unsigned, unsigned>>{{8, 30}, {17, 30}}));
}

TEST(Cron, Descriptions) {
  // A null second entry means no description is expected. The list moves across the limit of four
  // times: "0 1,2,4" has three and is spelled out, while "0 1,2,4,8,9" has five with uneven gaps
  // and has none. "10,40 9-17" is even but does not start at minute 0, so it has none either.
  const std::pair<const char*, const char*> cases[] = {
      {"*/15 * * * *", "every 15 minutes"},
      {"0 * * * *", "every hour"},
      {"30 * * * *", nullptr},
      {"0 */2 * * *", "every 2 hours at :00 from 00:00 to 22:00"},
      {"*/15 9-17 * * 1-5", "on weekdays every 15 minutes from 09:00 to 17:45"},
      {"0 9 * * 0,6", "on weekends at 09:00"},
      {"0 9 1 * *", "on the 1st of each month at 09:00"},
      {"0 12 * 1,7 *", "every day in January and July at 12:00"},
      {"15,45 * * * *", nullptr},
      {"*/15 * * 1 *", "every day in January every 15 minutes"},
      {"0 9 * * *", "every day at 09:00"},
      {"0 9 * * 1-5", "on weekdays at 09:00"},
      {"0 9-17 * * 1-5", "on weekdays every hour at :00 from 09:00 to 17:00"},
      {"0 9 1,15 * *", "on the 1st and 15th of each month at 09:00"},
      {"0 8 * 1,7 *", "every day in January and July at 08:00"},
      {"0 9 1 * 1", "on the 1st or on Monday of each month at 09:00"},
      {"0 8,12,18 * * 1,3,5", "on Monday, Wednesday and Friday at 08:00, 12:00 and 18:00"},
      {"30 9,17 11,12,13,21,22,23 * *", "on the 11th, 12th, 13th, 21st, 22nd and 23rd of each month at 09:30 and 17:30"},
      {"0 1,2,4 * * *", "every day at 01:00, 02:00 and 04:00"},
      {"0 1,2,4,8,9 * * *", nullptr},
      {"5 */3 * * *", "every 3 hours at :05 from 00:05 to 21:05"},
      {"0,30 9-17 * * *", "every 30 minutes from 09:00 to 17:30"},
      {"0,20,30 9-17 * * *", nullptr},
      {"10,40 9-17 * * *", nullptr},
  };
  for (auto [text, words] : cases) {
    // Each text here must parse, since the result is used without a check.
    auto described = CronExpr::parse(text)->describe();
    if (words == nullptr) {
      EXPECT_FALSE(described) << text << ": " << described.value_or("");
    } else {
      EXPECT_EQ(described, words) << text;
    }
  }
}

}  // namespace
}  // namespace qiv::orchestrate

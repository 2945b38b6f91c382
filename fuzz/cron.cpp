// Cron expressions of schedules: the first bytes are a moment, the rest the
// expression. What parses has only bits of its fields' ranges, lists its
// times in order, and its next run in UTC after the moment is strictly later
// and falls on a minute, hour and day the expression names.
#include <bit>
#include <chrono>
#include <cstring>
#include <string>

#include "fuzz/driver.hpp"
#include "qiv/orchestrate/schedules/cron.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"

std::vector<std::string_view> qiv::fuzz::tokens() {
  return {"*",   "/",   "-",   ",",    " ",     "\t",   "0",        "7",         "59",      "60",   "23",   "24",
          "31",  "32",  "12",  "13",   "*/15",  "1-5",  "fri-mon",  "jan",       "dec",     "mon",  "Sunday",
          "MON", "SAT", "5/15", "0 9 1 * 1", "* * * * *", "99999999999", "-1", "\xc2\xa0", "Feb", "30", "29"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t seconds = 0;
  std::memcpy(&seconds, data, sizeof seconds);
  const std::string_view text(reinterpret_cast<const char*>(data) + 4, size - 4);
  auto cron = qiv::orchestrate::CronExpr::parse(text);
  if (!cron) {
    QIV_FUZZ_CHECK(!cron.error().empty(), "a refusal without a sentence");
    return 0;
  }
  qiv::fuzz::accepted();
  QIV_FUZZ_CHECK(cron->minutes != 0 && cron->minutes >> 60 == 0, "minutes outside 0..59");
  QIV_FUZZ_CHECK(cron->hours != 0 && cron->hours >> 24 == 0, "hours outside 0..23");
  QIV_FUZZ_CHECK(cron->days != 0 && (cron->days & 1u) == 0, "days outside 1..31");
  QIV_FUZZ_CHECK(cron->months != 0 && (cron->months & 1u) == 0 && cron->months >> 13 == 0, "months outside 1..12");
  QIV_FUZZ_CHECK(cron->weekdays != 0 && cron->weekdays >> 7 == 0, "weekdays outside 0..6");
  const auto times = cron->times();
  QIV_FUZZ_CHECK(times.size() == static_cast<std::size_t>(std::popcount(cron->minutes) * std::popcount(cron->hours)),
                 "times() does not list every hour and minute");
  for (std::size_t i = 1; i < times.size(); ++i) QIV_FUZZ_CHECK(times[i - 1] < times[i], "times out of order");
  (void)cron->describe();

  // The next run of the same expression as a schedule in UTC.
  qiv::orchestrate::When when;
  when.cron = std::string(text);
  when.tz = "UTC";
  const std::uint64_t now_ms = std::uint64_t{seconds} * 1000;
  const auto next = qiv::orchestrate::schedule_next_run_ms(when, now_ms);
  (void)when.checked(now_ms);
  if (!next) return 0;
  QIV_FUZZ_CHECK(*next > now_ms, "the next run is not after now");
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(*next)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  const unsigned weekday = std::chrono::weekday{day}.c_encoding();
  QIV_FUZZ_CHECK(clock.seconds().count() == 0 && clock.subseconds().count() == 0, "the next run is not on a minute");
  QIV_FUZZ_CHECK((cron->minutes >> clock.minutes().count()) & 1, "the next run's minute is not named");
  QIV_FUZZ_CHECK((cron->hours >> clock.hours().count()) & 1, "the next run's hour is not named");
  QIV_FUZZ_CHECK(cron->matches_day(static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), weekday),
                 "the next run's day is not named");
  return 0;
}

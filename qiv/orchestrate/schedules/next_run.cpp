/*
 * Works out when a schedule runs next and which schedules are due. A timing is read as an
 * interval, a cron expression or a time of day, in that order of precedence; the calendar forms
 * walk forward day by day in the schedule's zone and return the first instant strictly after the
 * given one. The text parsers serve that walk, and `advance_next` uses it to move a record past a
 * slot that has been dealt with. Nothing is cached, so each call resolves the zone and parses the
 * text again.
 */
#include "qiv/orchestrate/schedules/next_run.hpp"

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/orchestrate/schedules/plain_text.hpp"

#include "qiv/orchestrate/schedules/cron.hpp"

namespace qiv::orchestrate {
namespace {

// Ends the cron walk on 31 December 9999, before it would step into a five-digit year.
constexpr std::int32_t kLastYear = 9999;

}  // namespace

std::expected<std::pair<unsigned, unsigned>, std::string> parse_time_of_day(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("`{}` is not a time of day; use HH:MM, e.g. 09:00", text));
  };
  const auto trimmed = plain::trim(text);
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return refuse();
  const auto hour_text = plain::trim(trimmed.substr(0, colon));
  const auto minute_text = plain::trim(trimmed.substr(colon + 1));
  // A second colon is refused here, so "09:00:00" is not taken for 09:00.
  if (minute_text.find(':') != std::string_view::npos) return refuse();
  auto hour = plain::read_unsigned(hour_text);
  auto minute = plain::read_unsigned(minute_text);
  if (!hour || !minute || *hour > 23 || *minute > 59) return refuse();
  return std::pair{*hour, *minute};
}

std::expected<std::vector<unsigned>, std::string> parse_day_token(std::string_view token) {
  const std::string day = ascii_lowered(plain::trim(token));
  if (day == "daily" || day == "everyday" || day == "every day") return std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6};
  if (day == "weekday" || day == "weekdays") return std::vector<unsigned>{1, 2, 3, 4, 5};
  if (day == "weekend" || day == "weekends") return std::vector<unsigned>{6, 0};
  static constexpr std::string_view names[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (unsigned i = 0; i < 7; ++i) {
    // A prefix of three letters is enough and whatever follows it is ignored: "tues" and "tuesday"
    // both give 2, while "mo" matches nothing.
    if (day.starts_with(names[i])) return std::vector<unsigned>{i};
  }
  return std::unexpected(fmt::format("`{}` is not a day; use mon .. sun, weekdays or weekends", day));
}

tz::Zone schedule_zone(const When& when) {
  if (when.tz) {
    if (auto zone = tz::find_zone(*when.tz)) return *zone;
  }
  return tz::computer_zone();
}

std::optional<std::string> computer_zone_name() { return tz::computer_zone().name(); }

std::optional<std::uint64_t> instant_of_local_time(tz::CivilDate date, unsigned hour, unsigned minute,
                                                   const tz::Zone& zone) {
  const auto instant = zone.instant_of(date, hour, minute);
  // A local time before 1970 gives a negative instant, which is refused before the conversion to
  // unsigned.
  if (instant < 0 || static_cast<std::uint64_t>(instant) > kLastScheduleInstantMs) return std::nullopt;
  return static_cast<std::uint64_t>(instant);
}

std::optional<std::uint64_t> schedule_next_run_ms(const When& when, std::uint64_t after_ms) {
  // Comes before the range check and the zone lookup because an interval needs neither: 30 minutes
  // after 1,000 ms is 1,801,000 ms.
  if (when.every_minutes) return after_ms + std::uint64_t{*when.every_minutes} * 60'000;
  if (after_ms > kLastScheduleInstantMs) return std::nullopt;
  const auto zone = schedule_zone(when);
  const auto today = zone.local(static_cast<std::int64_t>(after_ms)).date;
  // Turns a local day and time into an instant and drops it unless it is strictly later than
  // `after_ms`. This lets both walks begin with today, whose times may already have passed.
  auto first_after = [&](tz::CivilDate day, unsigned hour, unsigned minute) -> std::optional<std::uint64_t> {
    auto instant = instant_of_local_time(day, hour, minute, zone);
    if (instant && *instant > after_ms) return instant;
    return std::nullopt;
  };
  if (when.cron) {
    auto cron = CronExpr::parse(*when.cron);
    if (!cron) return std::nullopt;
    const auto times = cron->times();
    auto day = today;
    // The limit is a little over five years of days, so an expression such as "0 0 31 2 *", which
    // matches no day, ends with no result instead of looping on.
    for (int i = 0; i < 1830; ++i) {
      if (cron->matches_day(day.month, day.day, tz::weekday_of(day))) {
        // The first listed time still ahead wins. With 09:00 and 17:00 on a matching day and
        // `after_ms` at 10:00, the first is dropped and the second returned.
        for (auto [hour, minute] : times) {
          if (auto found = first_after(day, hour, minute)) return found;
        }
      }
      if (day.year == kLastYear && day.month == 12 && day.day == 31) return std::nullopt;
      day = tz::next_day(day);
    }
    return std::nullopt;
  }
  if (when.at) {
    auto time = parse_time_of_day(*when.at);
    if (!time) return std::nullopt;
    // A date gives a single candidate, and `days` is not consulted. If that moment has passed,
    // there is no next run.
    if (when.date) {
      auto date = tz::read_date(*when.date);
      if (!date) return std::nullopt;
      return first_after(*date, time->first, time->second);
    }
    // Bit d stands for weekday d, so weekdays set bits 1 to 5 (0x3E) and the weekend sets bits 6
    // and 0 (0x41). Tokens that cannot be read add nothing; an empty list means every day.
    std::uint8_t set = 0;
    for (const auto& token : when.days) {
      if (auto days = parse_day_token(token)) {
        for (unsigned d : *days) set |= static_cast<std::uint8_t>(1u << d);
      }
    }
    if (when.days.empty()) set = 0x7F;
    auto day = today;
    // The walk must reach the same weekday a week later. For Mondays at 09:00, asked on a Monday
    // at 10:00, today is rejected and the match comes at i = 7.
    for (int i = 0; i < 9; ++i) {
      if (set & (1u << tz::weekday_of(day))) {
        if (auto found = first_after(day, time->first, time->second)) return found;
      }
      day = tz::next_day(day);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void ScheduleRecord::advance_next(std::uint64_t slot_ms, std::uint64_t now_ms) {
  if (when.once) {
    next_ms.reset();
    return;
  }
  // Counting from the slot keeps an interval's rhythm: every 30 minutes, with slot 10:00 handled
  // at 10:01, gives 10:30 and not 10:31. Handled at 10:45, that slot is already past, so the count
  // restarts from now and gives 11:15.
  if (auto next = schedule_next_run_ms(when, slot_ms); next && *next > now_ms) {
    next_ms = next;
    return;
  }
  next_ms = schedule_next_run_ms(when, now_ms);
}

// Both limits are inclusive: a slot or a retry time equal to `now_ms` counts as reached. The
// records are copies, so changing them does not alter the map.
std::vector<ScheduleRecord> due_schedules(const std::map<std::string, ScheduleRecord, std::less<>>& schedules,
                                          std::uint64_t now_ms) {
  std::vector<ScheduleRecord> due;
  for (const auto& [id, schedule] : schedules) {
    if (schedule.paused || !schedule.next_ms || *schedule.next_ms > now_ms) continue;
    if (schedule.admission_retry_ms && *schedule.admission_retry_ms > now_ms) continue;
    due.push_back(schedule);
  }
  return due;
}

}  // namespace qiv::orchestrate

/*
 * Puts schedule timings and instants into words. A timing is described by the first kind it has
 * set, in the order interval, cron, date, weekdays, then plain daily time. Instants are rendered
 * in a given zone, and the functions for a schedule or for the computer's own zone all go through
 * the same formatter. Timings that arrive as JSON are checked before they are described, because
 * the describing step itself never refuses.
 */
#include "qiv/orchestrate/schedules/describe.hpp"

#include <fmt/format.h>

#include "qiv/orchestrate/schedules/cron.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"

namespace qiv::orchestrate {
namespace {

// One day short of a week: at seven days a weekday name alone would be the same as today's.
constexpr std::uint64_t kSixDaysMs = 518'400'000;

// Uses the largest unit that divides evenly: 2880 minutes is "2 days", 120 is "2 hours", and 90
// stays "90 minutes". Zero is kept in minutes, since it would otherwise pass as a multiple of
// 1440.
std::string interval_text(std::uint32_t minutes, bool once) {
  std::uint32_t count = minutes;
  std::string_view unit = "minute";
  if (minutes != 0 && minutes % 1440 == 0) {
    count = minutes / 1440;
    unit = "day";
  } else if (minutes != 0 && minutes % 60 == 0) {
    count = minutes / 60;
    unit = "hour";
  }
  const std::string amount = count == 1 ? fmt::format("1 {}", unit) : fmt::format("{} {}s", count, unit);
  if (once) return "once, in " + amount;
  // Drops a lone 1, so 60 minutes reads "every hour"; the space in the prefix keeps "15 minutes"
  // whole.
  return "every " + (amount.starts_with("1 ") ? amount.substr(2) : amount);
}

// Expects lower-case three-letter names; whatever is not in the table, "sun" included, comes out
// as Sunday.
std::string day_name_of(const std::string& entry) {
  static constexpr std::pair<std::string_view, unsigned> names[] = {{"mon", 1}, {"tue", 2}, {"wed", 3},
                                                                    {"thu", 4}, {"fri", 5}, {"sat", 6}};
  for (auto [name, day] : names) {
    if (entry == name) return std::string(tz::weekday_name(day));
  }
  return "Sunday";
}

}  // namespace

std::string schedule_describe(const When& when) {
  if (when.every_minutes) return interval_text(*when.every_minutes, when.once);
  if (when.cron) {
    std::optional<std::string> words;
    if (auto cron = CronExpr::parse(*when.cron)) words = cron->describe();
    // Quotes the expression when it does not parse or has no short description, such as "0
    // 1,2,4,8,9 * * *".
    std::string text = words ? *words : fmt::format("on the times `{}` gives", *when.cron);
    return when.once ? "once, " + text : text;
  }
  const std::string t = when.at.value_or("");
  if (when.date) {
    if (auto date = tz::read_date(*when.date)) {
      return fmt::format("once on {} {} {} at {}", date->day, tz::month_abbrev(date->month), date->year, t);
    }
  }
  if (!when.days.empty()) {
    std::string days;
    // Compares order as well as content, so the short forms need the days listed from Monday to
    // Sunday; another order is spelled out by name.
    if (when.days == std::vector<std::string>{"sat", "sun"}) {
      days = "weekend day";
    } else if (when.days == std::vector<std::string>{"mon", "tue", "wed", "thu", "fri"}) {
      days = "weekday";
    } else {
      for (std::size_t i = 0; i < when.days.size(); ++i) days += (i ? ", " : "") + day_name_of(when.days[i]);
    }
    return when.once ? fmt::format("once, on the next {} at {}", days, t) : fmt::format("every {} at {}", days, t);
  }
  return when.once ? "once at " + t : "every day at " + t;
}

std::string time_text(std::uint64_t instant_ms, const tz::Zone& zone, std::uint64_t now_ms) {
  // Comes before the cast to a signed value and the zone lookup, so neither sees an instant beyond
  // the schedule range.
  if (instant_ms > kLastScheduleInstantMs) return {};
  const auto local = zone.local(static_cast<std::int64_t>(instant_ms));
  // Subtracts the smaller from the larger, since the values are unsigned and a past instant would
  // wrap.
  const std::uint64_t distance = instant_ms > now_ms ? instant_ms - now_ms : now_ms - instant_ms;
  if (distance <= kSixDaysMs) {
    return fmt::format("{} {:02}:{:02}", tz::weekday_abbrev(local.weekday), local.hour, local.minute);
  }
  return fmt::format("{} {} {} {:02}:{:02}", tz::weekday_abbrev(local.weekday), local.date.day,
                     tz::month_abbrev(local.date.month), local.hour, local.minute);
}

std::string run_time_text(const When& when, std::uint64_t instant_ms, std::uint64_t now_ms) {
  const auto zone = schedule_zone(when);
  std::string text = time_text(instant_ms, zone, now_ms);
  // An empty text is returned as it is, so a zone abbreviation never stands without a time.
  if (!when.tz || text.empty()) return text;
  if (zone.name() == computer_zone_name()) return text;
  // Asked for at the instant itself, because a zone's abbreviation can change with daylight saving
  // time.
  return text + " " + zone.abbreviation(static_cast<std::int64_t>(instant_ms));
}

std::optional<std::string> schedule_next_text(const ScheduleRecord& schedule, std::uint64_t now_ms) {
  if (!schedule.next_ms) return std::nullopt;
  return run_time_text(schedule.when, *schedule.next_ms, now_ms);
}

std::string local_time_text(std::uint64_t instant_ms, std::uint64_t now_ms) {
  return time_text(instant_ms, tz::computer_zone(), now_ms);
}

std::expected<std::string, std::string> describe_when_value(const Json& value, std::uint64_t now_ms) {
  When when;
  if (value.is_object()) {
    // Only the timing's own keys are read; anything else beside them is not ours.
    Json timing = Json::object();
    for (auto key : {"every_minutes", "at", "days", "date", "cron", "tz", "once"}) {
      if (auto found = value.find(key); found != value.end()) timing[key] = *found;
    }
    if (auto read = When::from_value(timing)) when = *read;
  }
  auto checked = when.checked(now_ms);
  if (!checked) return std::unexpected(std::move(checked).error());
  // Describes the timing that the check returned, not the one read from the JSON.
  std::string text = schedule_describe(*checked);
  // Added whenever a zone is set, even the computer's own, unlike in run_time_text.
  if (checked->tz) text += fmt::format(" ({})", *checked->tz);
  return text;
}

}  // namespace qiv::orchestrate

// The timing check and new schedule records.
#include <fmt/format.h>

#include "qiv/core/records/uuid.hpp"
#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"
#include "qiv/orchestrate/schedules/cron.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/orchestrate/schedules/plain_text.hpp"
#include "qiv/orchestrate/schedules/timing_check.hpp"

namespace qiv::orchestrate {

namespace {
constexpr std::uint64_t kFiveMinutesMs = 300'000;
// Steps from one run to the next that both checks below take: the first run and 50 after it, so 51
// runs and 50 gaps.
constexpr int kCronRunsScanned = 50;
}  // namespace

// Works on a copy and returns it in normal form, so the timing it is called on stays as written.
// The first rule broken decides the refusal. Blank tz, cron and date are dropped before the forms
// are counted, so a cron of spaces is answered like a timing with nothing set.
std::expected<When, std::string> When::checked(std::uint64_t now_ms) const {
  When when = *this;
  if (when.tz) {
    const std::string name(plain::trim(*when.tz));
    if (name.empty()) {
      when.tz.reset();
    } else {
      auto zone = tz::find_zone(name);
      if (!zone) return std::unexpected(fmt::format("`{}` is not a time zone; use an IANA name, e.g. Europe/Madrid", name));
      // The zone's own spelling replaces the written one, so "europe/madrid" is kept as
      // "Europe/Madrid"; a zone without a name keeps the trimmed text.
      when.tz = zone->name().value_or(name);
    }
  }
  if (when.cron) {
    const auto words = plain::words(*when.cron);
    if (words.empty()) {
      when.cron.reset();
    } else {
      std::string joined;
      for (auto word : words) joined += (joined.empty() ? "" : " ") + std::string(word);
      when.cron = joined;
    }
  }
  if (when.date) {
    const std::string date(plain::trim(*when.date));
    if (date.empty()) {
      when.date.reset();
    } else {
      when.date = date;
    }
  }
  // Counts what is given, not what it holds: every_minutes 0 is one form here and is refused
  // further down for being under 5.
  const int forms = int{when.at.has_value()} + int{when.every_minutes.has_value()} + int{when.cron.has_value()};
  if (forms == 0) return std::unexpected(std::string("say when: at (HH:MM), every_minutes, or cron"));
  if (forms > 1) return std::unexpected(std::string("give one of at, every_minutes or cron, not several"));
  if (when.date && !when.at) return std::unexpected(std::string("a date goes with at (HH:MM)"));
  if (!when.days.empty() && !when.at) {
    return std::unexpected(std::string("days go with at, not with every_minutes or cron"));
  }
  if (when.every_minutes && *when.every_minutes < 5) {
    return std::unexpected(std::string("every_minutes must be at least 5"));
  }
  if (when.at) {
    auto time = parse_time_of_day(*when.at);
    if (!time) return std::unexpected(time.error());
    when.at = fmt::format("{:02}:{:02}", time->first, time->second);
    if (when.date) {
      auto date = tz::read_date(*when.date);
      if (!date) return std::unexpected(fmt::format("`{}` is not a date; use YYYY-MM-DD, e.g. 2026-10-15", *when.date));
      if (!when.days.empty()) return std::unexpected(std::string("give a date or days, not both"));
      when.date = tz::write_date(*date);
      // A date names a single day, so the timing becomes a one-off even where `once` was not
      // written.
      when.once = true;
    }
    // One bit per weekday, Sunday at bit 0 to Saturday at bit 6, which drops repeats and order:
    // fri, mon, Mon give 0x22, written back as mon, fri.
    std::uint8_t set = 0;
    for (const auto& token : when.days) {
      auto days = parse_day_token(token);
      if (!days) return std::unexpected(days.error());
      for (unsigned d : *days) set |= static_cast<std::uint8_t>(1u << d);
    }
    when.days.clear();
    // All seven bits mean every day, which is written as no days at all, the same as a timing that
    // named none.
    if (set != 0x7F) {
      static constexpr std::pair<unsigned, std::string_view> order[] = {
          {1, "mon"}, {2, "tue"}, {3, "wed"}, {4, "thu"}, {5, "fri"}, {6, "sat"}, {0, "sun"}};
      for (auto [day, name] : order) {
        if (set & (1u << day)) when.days.emplace_back(name);
      }
    }
  }
  if (when.cron) {
    auto cron = CronExpr::parse(*when.cron);
    if (!cron) return std::unexpected(cron.error());
    if (!when.once) {
      auto previous = schedule_next_run_ms(when, now_ms);
      for (int i = 0; previous && i < kCronRunsScanned; ++i) {
        auto next = schedule_next_run_ms(when, *previous);
        if (!next) break;
        if (*next - *previous < kFiveMinutesMs) {
          return std::unexpected(fmt::format("`{}` runs more often than every 5 minutes", *when.cron));
        }
        previous = next;
      }
    }
    // Asked for one-offs too. "0 0 30 2 *" parses but has no run, so the scan above ends at once
    // and the refusal comes from here.
    if (!schedule_next_run_ms(when, now_ms)) return std::unexpected(fmt::format("`{}` never runs", *when.cron));
  }
  return when;
}

// Takes the timing as given and does not run `checked` on it.
ScheduleRecord ScheduleRecord::create(std::string project, std::string agent, TaskSpec task, When when,
                                      std::uint64_t now_ms) {
  // Set before the describing and the next run below, which read it. An interval counts minutes
  // and needs no zone; the other forms are tied to a clock on the wall. The name may still be
  // missing, and the record then has no tz.
  if (!when.tz && !when.every_minutes) when.tz = computer_zone_name();
  ScheduleRecord schedule;
  schedule.id = "s-" + new_uuid_v4().substr(0, 8);
  schedule.project = std::move(project);
  schedule.agent = std::move(agent);
  schedule.task = std::move(task);
  schedule.says = schedule_describe(when);
  schedule.next_ms = schedule_next_run_ms(when, now_ms);
  schedule.created_ms = now_ms;
  // Moved last, because the lines above still read `when`.
  schedule.when = std::move(when);
  return schedule;
}

}  // namespace qiv::orchestrate

namespace qiv::orchestrate {

ScheduleCheck schedule_timing_check(std::function<std::uint64_t()> clock) {
  return [clock = std::move(clock)](const When& when) { return when.checked(clock()); };
}

// Measures whichever form is set, intervals included, where the five-minute scan covers cron
// alone. Gaps of exactly an hour pass, and so does a timing with no run ahead, since the loop then
// never starts.
std::expected<void, std::string> chat_timing_check(const When& when, std::uint64_t now_ms) {
  auto previous = schedule_next_run_ms(when, now_ms);
  for (int i = 0; previous && i < kCronRunsScanned; ++i) {
    auto next = schedule_next_run_ms(when, *previous);
    if (!next) break;
    if (*next - *previous < kHourMs) return std::unexpected(std::string("runs set from a chat are at most once an hour"));
    previous = next;
  }
  return {};
}

}  // namespace qiv::orchestrate

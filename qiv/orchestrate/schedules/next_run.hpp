// When a schedule runs next, in its own zone and through clock changes.
//
// Instants are ms since the epoch, up to 9999-12-30T22:00:00Z for the
// calendar forms; an interval adds its minutes with no zone at all. Local
// times are whole minutes. A time in a gap runs as late as the gap is long
// (02:30 skipped over becomes 03:30); a time that occurs twice runs at the
// earlier instant.
//
//   auto next = schedule_next_run_ms(when, now_ms);   // strictly after now
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"

namespace qiv::orchestrate {

inline constexpr std::uint64_t kLastScheduleInstantMs = 253'402'207'200'000;

// "HH:MM" with blanks around either number; the refusal names the text as
// given.
[[nodiscard]] std::expected<std::pair<unsigned, unsigned>, std::string> parse_time_of_day(std::string_view text);
// A day name or a group ("weekdays", "weekends", "daily"); day numbers
// Sunday 0 .. Saturday 6.
[[nodiscard]] std::expected<std::vector<unsigned>, std::string> parse_day_token(std::string_view token);

// The schedule's zone when its database still knows it, else the computer's.
tz::Zone schedule_zone(const When& when);
// The computer's zone's name ("UTC" for UTC); none for a fixed offset or an
// undetermined zone.
std::optional<std::string> computer_zone_name();
// None when the instant falls outside the range of schedules.
std::optional<std::uint64_t> instant_of_local_time(tz::CivilDate date, unsigned hour, unsigned minute,
                                                   const tz::Zone& zone);

// The first run strictly after `after_ms`, whatever `once` says; none when
// there is none (a past date, a cron day that never comes).
std::optional<std::uint64_t> schedule_next_run_ms(const When& when, std::uint64_t after_ms);

// The records due at `now_ms`, in the map's order.
std::vector<ScheduleRecord> due_schedules(const std::map<std::string, ScheduleRecord, std::less<>>& schedules,
                                          std::uint64_t now_ms);

}  // namespace qiv::orchestrate

// Schedules and their run times in words: "every weekday at 09:00",
// "once, in 2 hours", "Mon 09:00", "Mon 5 Oct 09:00 CET".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/core/time_zone.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"

namespace qiv::orchestrate {

// The timing in words, as a schedule's `says` keeps it. Never fails.
std::string schedule_describe(const When& when);

// The local time of an instant: "Mon 09:00" within six days of now either
// way, else "Mon 5 Oct 09:00"; empty outside the range of schedules.
std::string time_text(std::uint64_t instant_ms, const tz::Zone& zone, std::uint64_t now_ms);
// time_text in the schedule's zone, with the zone's abbreviation when the
// schedule names a zone other than the computer's.
std::string run_time_text(const When& when, std::uint64_t instant_ms, std::uint64_t now_ms);
// run_time_text of the record's next run; none when it has none.
std::optional<std::string> schedule_next_text(const ScheduleRecord& schedule, std::uint64_t now_ms);
// time_text in the computer's zone.
std::string local_time_text(std::uint64_t instant_ms, std::uint64_t now_ms);

// The description of a timing given as JSON, followed by " ({tz})" when it
// names a zone; the check's refusal, a sentence, when it does not pass it (a
// value that does not read as a timing counts as one with nothing set).
[[nodiscard]] std::expected<std::string, std::string> describe_when_value(const Json& value, std::uint64_t now_ms);

}  // namespace qiv::orchestrate

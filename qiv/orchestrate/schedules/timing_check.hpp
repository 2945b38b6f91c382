// The timing check as the automation draft check takes it, and the limit on
// timings set from a chat.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "qiv/orchestrate/records/draft_check.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"

namespace qiv::orchestrate {

// When::checked at the clock's time of each call.
ScheduleCheck schedule_timing_check(std::function<std::uint64_t()> clock);

// Runs set from a chat are at most once an hour: refused when any two of the
// next 51 runs after `now_ms` lie less than an hour apart, so a pattern that
// tightens later ("0,50 23 * * *") is caught as well as a plain interval.
// Applies to new timings and to changed ones alike.
[[nodiscard]] std::expected<void, std::string> chat_timing_check(const When& when, std::uint64_t now_ms);

}  // namespace qiv::orchestrate

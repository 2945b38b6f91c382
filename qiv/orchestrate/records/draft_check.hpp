// The one check every automation draft passes before it is saved or
// previewed: the limits of an automation, then normalization (allowed actions
// sorted by name, a schedule's timing as the schedule check returned it).
// The first broken rule, in a fixed order, is the answer.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"

namespace qiv::orchestrate {

// The longest name of an automation, in bytes, and the refusal of one that
// is longer, blank or holds a control character.
inline constexpr std::size_t kAutomationNameMax = 240;
inline constexpr std::string_view kAutomationNameRule = "an automation needs a name of at most 240 bytes";

// The schedules' own check of a timing: the timing to keep, or the message
// that refuses it (passed on unchanged).
using ScheduleCheck = std::function<std::expected<When, std::string>(const When&)>;

// The normalized draft, or the refusal for the person (a NotAllowed error).
[[nodiscard]] std::expected<Draft, OrchError> draft_check(Draft draft, const ScheduleCheck& schedule_check);

}  // namespace qiv::orchestrate

// The one check every automation draft passes before it is saved or
// previewed: the limits of an automation, then normalization (allowed actions
// sorted by name, a schedule's timing as the schedule check returned it).
// The first broken rule, in a fixed order, is the answer.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "qiv/orchestrate/records/automation_draft.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"

namespace qiv::orchestrate {

// The schedules' own check of a timing: the timing to keep, or the message
// that refuses it (passed on unchanged).
using ScheduleCheck = std::function<std::expected<When, std::string>(const When&)>;

// The normalized draft, or the refusal for the person (a NotAllowed error).
[[nodiscard]] std::expected<Draft, OrchError> draft_check(Draft draft, const ScheduleCheck& schedule_check);

}  // namespace qiv::orchestrate

// The check a scheduled task makes while it waits for its next attempt: a
// schedule paused, removed or unreadable meanwhile ends the wait, so no
// attempt runs for a schedule that no longer wants it.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"

namespace qiv::orchestrate {

class Orchestrator;

struct RetryCheck {
  bool stop = false;                // end the task instead of retrying
  std::optional<std::string> note;  // why, when the schedule could not be read
};

// Reads the task's schedule from the store (outside the state lock); a task
// without a schedule, or unknown, waits on.
RetryCheck retry_schedule_check(Orchestrator& orch, std::string_view task);

inline constexpr std::chrono::milliseconds kRetryCheckPeriod{250};

// Waits until the task's next attempt is due: true to run it now (its retry
// time cleared), false to end the run without it, because the task's run
// token ended, `stop` was requested, or the schedule was paused, removed or
// unreadable (the task is then stopped). Meanwhile the task is queued with
// "trying again at {time}" and its schedule read four times a second; no
// lock is held across the wait. With a `clock`, time is read from it and
// waited on it; without, the orchestrator's clock tells the time and the wait
// is real.
bool task_retry_wait(Orchestrator& orch, std::string_view task, std::stop_token stop = {},
                     const Clock* clock = nullptr);

}  // namespace qiv::orchestrate

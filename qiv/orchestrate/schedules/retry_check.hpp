// The check a scheduled task makes while it waits for its next attempt: a
// schedule paused, removed or unreadable meanwhile ends the wait, so no
// attempt runs for a schedule that no longer wants it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv::orchestrate {

class Orchestrator;

struct RetryCheck {
  bool stop = false;                // end the task instead of retrying
  std::optional<std::string> note;  // why, when the schedule could not be read
};

// Reads the task's schedule from the store (outside the state lock); a task
// without a schedule, or unknown, waits on.
RetryCheck retry_schedule_check(Orchestrator& orch, std::string_view task);

}  // namespace qiv::orchestrate

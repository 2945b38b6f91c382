// Whether a handed-off task that ended reports back to the agent that handed
// it off, and the mail it sends.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "qiv/orchestrate/records/mail.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

// The recipient and the report (task_report_mail) when the ended task was
// handed off (an agent origin and a hand-off key) by a task that itself came
// from outside and is a person's plain task or a continuation; none
// otherwise. Reads only.
std::optional<std::pair<std::string, Mail>> handoff_result_mail(
    const TaskTable& tasks, const TaskRecord& ended, std::uint64_t at_ms);

}  // namespace qiv::orchestrate

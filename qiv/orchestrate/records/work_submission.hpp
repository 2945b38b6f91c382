// A request for work as it enters admission, and the schedule occurrence a
// schedule's run brings along.
//
//   WorkSubmission request{.target = AgentTarget{"writer"}, .spec = spec,
//                          .origin = "manual", .request = request_id};
//   auto receipt = QIV_TRY(admit_work(*orch, std::move(request), stop));
//   if (receipt.task) QIV_TRY(admit_submission(*orch, receipt.id));   // starts the task
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/work.hpp"

namespace qiv::orchestrate {

// Where a submission comes from: a manual run of a schedule, an occurrence
// the schedule dispatcher fired, or any other work request.
enum class SubmissionOriginKind { manual, scheduled, work };

// The occurrence of a schedule a run is admitted for (kind manual or
// scheduled).
struct ScheduleOccurrence {
  SubmissionOriginKind kind = SubmissionOriginKind::scheduled;
  ScheduleRecord schedule;  // as it was when the run was prepared
  std::uint64_t at_ms = 0;     // the occurrence's slot
  std::uint64_t noted_ms = 0;  // when it was taken up; admission's clock reads at least this
  std::optional<std::string> request;  // a manual run's request text
};

struct WorkSubmission {
  WorkTarget target;
  TaskSpec spec;
  std::optional<ScheduleOccurrence> schedule;  // only for a schedule's run
  std::string origin;                          // 1 to 64 bytes: who asks ("manual", "schedule", ...)
  std::string request;                         // 1 to 256 bytes: the asker's key of this request
  std::optional<std::string> receipt;          // an earlier receipt whose conversation this continues
};

inline constexpr std::string_view kManualOrigin = "manual";
inline constexpr std::string_view kWorkBusyError = "this work is busy; wait for its answer";

}  // namespace qiv::orchestrate

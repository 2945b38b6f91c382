// Admitting a request for work into the project's orchestrator: the key,
// digest and replay of the request, its checks, the model lane probe, the
// transaction and publishing.
//
//   auto receipt = QIV_TRY(admit_work_request(orch, AgentTarget{"writer"}, spec, request_key));
//
// None of these is called with the state lock held.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/records/work_submission.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"

namespace qiv::orchestrate {

struct ScheduleDispatchServices;
struct ScheduledSubmission;

// The whole admission of a request. None: the work is busy.
[[nodiscard]] std::expected<std::optional<WorkReceipt>, OrchError> admit_work_submission(Orchestrator& orch,
                                                                                       WorkSubmission request,
                                                                                       std::stop_token stop = {});
// The same; busy is "this work is busy; wait for its answer".
[[nodiscard]] std::expected<WorkReceipt, OrchError> admit_work(Orchestrator& orch, WorkSubmission request,
                                                               std::stop_token stop = {});
// Takes a stored submission's task into the orchestrator (entering its agent
// and task when missing) and hands it to the dispatcher; answers the
// submission's receipt (admission/admitted.cpp).
[[nodiscard]] std::expected<WorkReceipt, OrchError> admit_submission(Orchestrator& orch, std::string_view key);
// The person's request (origin "manual"), alone or continuing the
// conversation of an earlier receipt; busy is "this work is busy; wait for
// its answer".
[[nodiscard]] std::expected<WorkReceipt, OrchError> admit_work_request(Orchestrator& orch, WorkTarget target,
                                                                       TaskSpec spec, std::string request_key,
                                                                       std::stop_token stop = {});
[[nodiscard]] std::expected<WorkReceipt, OrchError> admit_work_request_continuing(Orchestrator& orch,
                                                                                  WorkTarget target, TaskSpec spec,
                                                                                  std::string request_key,
                                                                                  std::string receipt,
                                                                                  std::stop_token stop = {});

// Admission of a run of an agent schedule through the orchestrator's own
// admission, the task then taken on; the task's id. Busy is "this work is
// busy; wait for its answer".
[[nodiscard]] std::expected<std::string, OrchError> admit_scheduled_run(Orchestrator& orch,
                                                                      const ScheduledSubmission& submission);

// The product's services of the schedule dispatcher (schedules/dispatcher.hpp):
// admission, notes and pruning as the orchestrator does them; the
// automation side is the caller's.
ScheduleDispatchServices schedule_dispatch_services();

}  // namespace qiv::orchestrate

#include "qiv/orchestrate/schedules/run_now.hpp"

#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/automation/execution_ids.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

std::expected<std::optional<ScheduleRunReceipt>, OrchError> find_schedule_manual_receipt(Orchestrator& orch,
                                                                                         std::string_view schedule,
                                                                                         std::string_view request) {
  const auto key = QIV_TRY(request_inputs_digest(orch.project_id(), schedule, request));
  return store_find_schedule_manual_receipt_tx(orch.store(), orch.project_id(), key, schedule, request);
}

std::expected<std::string, OrchError> schedule_run(Orchestrator& orch, const ScheduleDispatchServices& services,
                                                   std::string_view id, std::optional<std::string> request) {
  if (request) {
    if (auto earlier = QIV_TRY(find_schedule_manual_receipt(orch, id, *request))) return earlier->execution;
  }
  auto schedule = QIV_TRY(store_read_schedule_tx(orch.store(), orch.project_id(), id));
  if (schedule && schedule->target) {
    if (!services.admit_automation_manual_run) {
      return std::unexpected(orch_refusal("automation runs cannot be admitted here"));
    }
    const std::string key = request ? *request : new_uuid_v4();
    auto run = QIV_TRY(services.admit_automation_manual_run(orch, schedule->id, key));
    if (services.settle_automation_run) QIV_TRY(services.settle_automation_run(orch, run));
    return run;
  }
  if (request) {
    // Another request may have been admitted meanwhile.
    if (auto earlier = QIV_TRY(find_schedule_manual_receipt(orch, id, *request))) return earlier->execution;
  }
  if (!schedule) return std::unexpected(schedule_not_found_error(orch, id));
  const std::uint32_t open = schedule_open_runs(orch, id);
  if (open > 1 || (open == 1 && !schedule->overlap)) {
    return std::unexpected(orch_refusal("a run is still under way; wait for it to end"));
  }
  ScheduledSubmission manual;
  if (request) {
    manual.request = QIV_TRY(request_inputs_digest(orch.project_id(), id, *request));
    manual.receipt = std::move(request);
  } else {
    manual.request = schedule->id + "/" + new_uuid_v4();
  }
  const std::uint64_t now = orch.now_ms();
  return start_schedule_run(orch, services, *schedule, now, now, std::move(manual));
}

}  // namespace qiv::orchestrate

// Who drives a run, and how a run ends.
//
// Settling decides what happens to a run nobody alive drives: a new run, or
// one whose owner process is gone, is claimed by this runtime when every
// step it had running can be taken up again safely (its turn result was
// kept, its task ended, or none of its calls may have changed something
// without a known outcome); otherwise it is marked interrupted for the
// person to review. A run driven by a live owner, or finished, is left as it
// is.
//
// Delivering a run's result settles, in one transaction, everything the
// run touched: its phase, the step still running, its unfinished tasks, its
// work item, one report post and its schedule's count of failures in a row.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/report_delivery.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/work_item.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kRunInterruptedError =
    "A step was interrupted. Review its saved result before continuing";

// The owner a claim by this orchestrator in this process writes.
RunOwner this_runtime(const Orchestrator& orch);

struct Settled {
  Run run;
  bool claimed = false;  // a driver must start
};

[[nodiscard]] std::expected<Settled, OrchError> settle_automation_turn_results_txn(store::StoreTxn& tx,
                                                                                 const RunOwner& claimant,
                                                                                 std::string_view run_id,
                                                                                 std::uint64_t now_ms);

// Asks a run to stop: one driven by a live owner is only marked, its driver
// stops it; an orphaned one is cancelled here and its work item goes back
// to todo. A finished run is left alone.
[[nodiscard]] std::expected<Run, OrchError> cancel_work_item_run(Orchestrator& orch, std::string_view run_id);

// Before work run elsewhere goes on with a task admitted through a
// submission and attempted before: refuses with "<action> may already have
// happened; check its result before continuing this work" for the first
// changing call that was still running, or was cut off by a stop.
[[nodiscard]] std::expected<void, OrchError> check_interrupted_task_calls(Orchestrator& orch, std::string_view task);

// Rebuilds the task's outputs from the files its calls produced (snapshots
// taken before a change left out, each file once); a task outside a run
// also gets them into the project's own files. The new outputs.
[[nodiscard]] std::expected<std::vector<ArtifactRef>, OrchError> refresh_task_outputs(Orchestrator& orch,
                                                                                   std::string_view task);

// Stops every unfinished task of the execution, each with its descendants.
void stop_execution_tasks(Orchestrator& orch, std::string_view run_id);

struct DeliveredRun {
  WorkItem work;
  std::vector<TaskRecord> tasks;
  std::optional<ScheduleRecord> schedule;
};

[[nodiscard]] std::expected<DeliveredRun, OrchError> deliver_run_result_txn(store::StoreTxn& tx,
                                                                          std::string_view token,
                                                                          std::string_view run_id, RunPhase phase,
                                                                          std::optional<std::string> error,
                                                                          std::uint64_t now_ms);

// Delivers the project's pending report posts that are due; its failure is
// logged and does not undo the settlement.
using ReportDeliverer = std::function<std::expected<void, OrchError>(Orchestrator&)>;

// Settles the run's end under the state lock, then brings the memory up to
// date, stops what is left of its tasks, delivers pending reports and emits
// `work`. A run whose cancellation was asked for ends cancelled whatever the
// phase asked.
[[nodiscard]] std::expected<void, OrchError> deliver_run_result(Orchestrator& orch, std::string_view run_id,
                                                                RunPhase phase, std::optional<std::string> error,
                                                                const ReportDeliverer& deliver = {});

}  // namespace qiv::orchestrate

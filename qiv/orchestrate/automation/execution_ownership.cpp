/*
 * Gives a claimed run back when its hold ends. A non-null orch_ marks a live hold, and both end()
 * and keep_for_next_claim() empty it and after_, so the release and the callback each happen at
 * most once. end() hands the work to the thread set, where the release comes first, then the
 * stopping of tasks, then the callback.
 */
#include "qiv/orchestrate/automation/execution_ownership.hpp"

#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/automation/run_settlement.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/state/execution_lease.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

void release_run_ownership(Orchestrator& orch, const std::string& run) {
  if (auto released = store_release_run_execution_tx(orch.store(), orch.project_id(), run, orch.owner_id(),
                                                     orch.now_ms());
      !released) {
    log::error(kRunsLog, "could not release automation execution ownership",
               {{"run", run}, {"error", released.error().full_text()}});
  }
  stop_execution_tasks(orch, run);
}

// The thread set is kept as a bare pointer and must outlive the hold, because end() spawns on it.
ExecutionOwnership::ExecutionOwnership(std::shared_ptr<Orchestrator> orch, std::string run, ThreadSet& threads)
    : orch_(std::move(orch)), run_(std::move(run)), threads_(&threads) {}

// Exchanging with null leaves the source empty, so its destructor neither releases the run nor
// calls the callback.
ExecutionOwnership::ExecutionOwnership(ExecutionOwnership&& other) noexcept
    : orch_(std::exchange(other.orch_, nullptr)),
      run_(std::move(other.run_)),
      threads_(other.threads_),
      after_(std::exchange(other.after_, nullptr)) {}

ExecutionOwnership::~ExecutionOwnership() { end(); }

void ExecutionOwnership::keep_for_next_claim() {
  orch_.reset();
  if (auto after = std::exchange(after_, nullptr)) after();
}

void ExecutionOwnership::end() {
  auto orch = std::exchange(orch_, nullptr);
  auto after = std::exchange(after_, nullptr);
  if (!orch) {
    if (after) after();
    return;
  }
  // A runtime already shutting its threads down is stopping: the run stays
  // as stored for the next opening to take up.
  auto started = threads_->spawn("release run " + run_, [orch = std::move(orch), run = run_,
                                                         after](std::stop_token) {
    release_run_ownership(*orch, run);
    if (after) after();
  });
  // The thread got a copy of the callback, so this one is still usable when no thread was started;
  // a waiter is told either way.
  if (!started && after) after();
}

}  // namespace qiv::orchestrate

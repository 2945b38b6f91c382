/*
 * Claims automation runs and drives each on its own thread until it ends. settle claims a run in a
 * guarded transaction, notes its key in running_ and spawns run_driver_task, which repeats
 * one_pass until a pass finishes or fails. Each pass reads the run from the store again, so
 * progress lives in the record and not in the thread. An error becomes a failed run unless the
 * runtime is stopping. The two functions at the end hook this into the schedule dispatcher and
 * into opening and maintenance, where settle_all picks up unfinished runs.
 */
#include "qiv/orchestrate/automation/run_driver.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/automation/authority_gate.hpp"
#include "qiv/orchestrate/automation/execution_ownership.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// How a pass ends: the run finished, or the next pass comes.
enum class Pass { finished, again };

// Completed and cancelled runs end here without an error text; the failed ending is delivered by
// run_driver_task. A refused delivery comes back as an error, so the driver does not take the run
// for finished.
std::expected<Pass, OrchError> finish(Orchestrator& orch, const RunDriverServices& services, std::string_view run,
                                      RunPhase phase) {
  QIV_TRY(deliver_run_result(orch, run, phase, std::nullopt, services.deliver_reports));
  return Pass::finished;
}

// An approval step: asked once, waited for (a plain read every poll), then
// accepted or, denied, the run cancelled.
std::expected<Pass, OrchError> approval_step(Orchestrator& orch, const RunDriverServices& services, const Run& run,
                                             std::size_t index, const Step& step, const Output& bound,
                                             std::stop_token stop) {
  // This refers into the copy of the run the pass started with, so an answer stored later never
  // shows here. That is why the loop below reads fresh copies and returns for a new pass.
  const auto& question = run.steps[index].question;
  if (!question || !question->decision) {
    // Also reached with a question already stored but unanswered, as after a takeover, so the call
    // has to keep that question and not put a second one.
    QIV_TRY(ask_step_approval(orch, run.id, index, step, bound));
    for (;;) {
      if (!services.clock->sleep_for(services.approval_poll, stop)) return orch_refused("the runtime is stopping");
      const Run seen = QIV_TRY(poll_run(orch.store(), orch.project_id(), run.id));
      // Cancellation is looked at before the answer: if one poll sees both, the run is cancelled.
      if (seen.cancel_requested) return finish(orch, services, run.id, RunPhase::cancelled);
      const auto& asked = seen.steps[index].question;
      if (asked && asked->decision) return Pass::again;
    }
  }
  if (*question->decision == runtime::ApprovalDecision::deny) {
    return finish(orch, services, run.id, RunPhase::cancelled);
  }
  QIV_TRY(accept_approved_step(orch, run.id, index, step));
  return Pass::again;
}

std::expected<Pass, OrchError> one_pass(Orchestrator& orch, const RunDriverServices& services,
                                        ExecutionAuthority& authority, std::string_view run_id,
                                        std::stop_token stop) {
  QIV_TRY(authority.verify());
  const Run run = QIV_TRY(poll_run(orch.store(), orch.project_id(), run_id));
  if (run.cancel_requested) return finish(orch, services, run.id, RunPhase::cancelled);
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    // Repeated on every pass to cover a process that ended between complete_step and publish_step.
    // It relies on publish_step adding nothing for a step already published.
    if (run.steps[i].phase == StepPhase::completed) QIV_TRY(publish_step(orch, run.id, i));
  }
  const auto next = std::ranges::find_if(run.steps, [](const StepExecution& s) {
    return s.phase != StepPhase::completed;
  });
  // With no step left the run is completed; this also holds for a run without steps.
  if (next == run.steps.end()) return finish(orch, services, run.id, RunPhase::completed);
  const auto index = static_cast<std::size_t>(next - run.steps.begin());
  // The execution records and the draft's steps are matched by position, so the index must fit
  // both lists. With s1 completed and s2 not, index is 1 and the draft's second step is carried
  // out.
  if (index >= run.revision.draft.steps.size()) return orch_refused(std::string(kRunUnavailable));
  const Step& step = run.revision.draft.steps[index];
  const Output bound = QIV_TRY(resolve_bound_files(orch, run, index, step_action_inputs(step.action)));

  if (std::holds_alternative<ResultAction>(step.action)) {
    QIV_TRY(complete_step(orch, run.id, index, bound));
  } else if (std::holds_alternative<ApprovalAction>(step.action)) {
    // An unanswered question takes at least two passes: the first waits until a decision is stored
    // and leaves the step unfinished, the next accepts it.
    if (QIV_TRY(approval_step(orch, services, run, index, step, bound, stop)) == Pass::finished) {
      return Pass::finished;
    }
    // The answer is taken up, or the step completed, by the next pass.
    const Run seen = QIV_TRY(poll_run(orch.store(), orch.project_id(), run.id));
    if (seen.steps[index].phase != StepPhase::completed) return Pass::again;
  } else {
    if (!services.agent_steps) return orch_refused("agent steps cannot run in this runtime");
    const Output output =
        QIV_TRY(services.agent_steps->run_step(orch, authority, run, index, step, bound, stop));
    // The output is stored before the stop reason is checked, so work already done is kept even
    // though the run then fails and this pass does not publish the step.
    QIV_TRY(complete_step(orch, run.id, index, output));
    if (auto reason = authority.stop_reason()) return orch_refused(*reason);
  }
  QIV_TRY(publish_step(orch, run.id, index));
  return Pass::again;
}

}  // namespace

std::expected<void, OrchError> drive_run(Orchestrator& orch, const RunDriverServices& services,
                                         std::string_view run, std::stop_token stop) {
  auto authority = QIV_TRY(ExecutionAuthority::open(orch, std::string(run), true));
  for (;;) {
    // Looked at between passes because result steps take no stop token and would otherwise run on.
    if (stop.stop_requested()) return orch_refused("the runtime is stopping");
    if (QIV_TRY(one_pass(orch, services, *authority, run, stop)) == Pass::finished) return {};
  }
}

void run_driver_task(Orchestrator& orch, const RunDriverServices& services, std::string_view run,
                     std::stop_token stop) {
  auto driven = drive_run(orch, services, run, stop);
  if (driven || stop.stop_requested()) return;  // a stopping runtime leaves the run to the next claim
  const std::string error = driven.error().full_text();
  // If another runtime has taken the run, this delivery is refused as well, which keeps the new
  // owner's record untouched; the log then carries both errors.
  if (auto failed = deliver_run_result(orch, run, RunPhase::failed, error, services.deliver_reports); !failed) {
    log::error(kRunsLog, "could not retain automation failure",
               {{"run", std::string(run)}, {"error", error}, {"finish_error", failed.error().full_text()}});
  }
}

std::expected<Run, OrchError> RunDrivers::settle(Orchestrator& orch, std::string_view run_id) {
  const RunOwner claimant = this_runtime(orch);
  auto settled = QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
    return settle_automation_turn_results_txn(tx, claimant, run_id, orch.now_ms());
  }));
  // Nothing to drive without a fresh claim, for example when a live owner, this runtime included,
  // already holds the run.
  if (!settled.claimed) return std::move(settled.run);
  const std::string key = orch.project_id() + "/" + std::string(run_id);
  {
    // The lock covers the insert alone: if the spawn below fails, dropping the callable can lead
    // to ended(), which takes the same mutex.
    std::lock_guard lock(mutex_);
    if (!running_.insert(key).second) return std::move(settled.run);
  }
  // The run is this runtime's from the claim: whatever ends the driver
  // gives it back, and only then may it be claimed here again.
  ExecutionOwnership owned(orch.upgrade_self(), std::string(run_id), threads_);
  // The callback holds a shared pointer, so the set outlives its drivers; RunDrivers must
  // therefore be owned by a shared_ptr, or shared_from_this throws.
  owned.then([self = shared_from_this(), key] { self->ended(key); });
  auto started = threads_.spawn("run " + std::string(run_id),
                                [self = shared_from_this(), orch = orch.upgrade_self(), run = std::string(run_id),
                                 owned = std::move(owned)](std::stop_token stop) mutable {
                                  run_driver_task(*orch, self->services_, run, stop);
                                  // Has to come before owned is destroyed on the next line, since
                                  // that destruction gives the run back. With a stop requested the
                                  // run keeps its owner and stored phase.
                                  if (stop.stop_requested()) owned.keep_for_next_claim();
                                  { auto last = std::move(owned); }
                                });
  if (!started) return orch_refused("the runtime is stopping");
  return std::move(settled.run);
}

std::expected<void, OrchError> RunDrivers::settle_all(Orchestrator& orch) {
  std::vector<std::string> ids;
  // Collects ids and nothing more, because settle opens a guarded transaction of its own for each
  // run.
  QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(),
                                   [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
                                     for (std::string_view phase : {"pending", "running", "waiting_approval",
                                                                    "interrupted"}) {
                                       auto values = QIV_TRY(
                                           orch_store(store::store_tx_records_by_field(tx, kRunKind, "phase", phase)));
                                       for (const auto& value : values) {
                                         // A record without a string id is passed over, as there
                                         // is nothing to settle it by.
                                         if (value.contains("id") && value["id"].is_string()) {
                                           ids.push_back(value["id"].get<std::string>());
                                         }
                                       }
                                     }
                                     return {};
                                   }));
  // A run that cannot be settled (a record a damaged or older build left) is
  // logged and left as stored: it must not keep the others, or the project's
  // opening, from going on.
  for (const auto& id : ids) {
    if (auto settled = settle(orch, id); !settled) {
      log::error(kRunsLog, "could not settle automation run",
                 {{"project", orch.project_id()}, {"run", id}, {"error", settled.error().full_text()}});
    }
  }
  return {};
}

void RunDrivers::ended(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(key);
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  idle_.notify_all();
}

bool RunDrivers::wait_idle(std::string_view project, std::string_view run, std::stop_token stop) {
  const std::string key = std::string(project) + "/" + std::string(run);
  std::unique_lock lock(mutex_);
  // The result is the condition's value at the end: true at once when no driver is registered, and
  // still true if the driver ended as the stop came.
  return idle_.wait(lock, stop, [&] { return !running_.contains(key); });
}

void with_run_drivers(ScheduleDispatchServices& services, std::shared_ptr<RunDrivers> drivers) {
  services.settle_automation_run = [drivers](Orchestrator& orch,
                                             const std::string& run) -> std::expected<void, OrchError> {
    // Returns once the run is claimed and its thread started, not when the run ends, so the
    // dispatcher is not held up by it.
    QIV_TRY(drivers->settle(orch, run));
    return {};
  };
  // Every dispatcher pass opens with a delivery pass, so a report whose
  // retry time has come goes out within one dispatch period.
  services.deliver_results = drivers->services().deliver_reports;
}

OpeningHooks with_run_settlement(OpeningHooks hooks, std::shared_ptr<RunDrivers> drivers) {
  // The earlier hook is moved into the new one and runs first; its error ends the settlement
  // before any run is claimed.
  hooks.settle_unfinished = [before = std::move(hooks.settle_unfinished),
                             drivers](Orchestrator& orch) -> std::expected<void, OrchError> {
    if (before) QIV_TRY(before(orch));
    QIV_TRY(drivers->settle_all(orch));
    // Reports a previous process left undelivered go out now.
    if (const auto& deliver = drivers->services().deliver_reports) return deliver(orch);
    return {};
  };
  hooks.maintain = [before = std::move(hooks.maintain), drivers](Orchestrator& orch, std::stop_token stop) {
    if (before) before(orch, stop);
    // Maintenance has no error to return, so a failure is logged and the deliveries below still go
    // out, unlike at opening, where it is passed on.
    if (auto settled = drivers->settle_all(orch); !settled) {
      log::error(kRunsLog, "could not settle automation runs", {{"error", settled.error().debug()}});
    }
    if (const auto& deliver = drivers->services().deliver_reports) {
      if (auto sent = deliver(orch); !sent) {
        log::error(kRunsLog, "could not recover pending automation result deliveries",
                   {{"error", sent.error().message}});
      }
    }
  };
  return hooks;
}

}  // namespace qiv::orchestrate

/*
 * Starts one run of a schedule on demand. A request text is first looked up among the receipts, so
 * a repeat gets the earlier execution back. Schedules with a target are handed to the automation
 * services; for the others, a mutex per schedule keeps counting the open runs and storing the new
 * one together, so that two callers cannot both pass the count.
 */
#include "qiv/orchestrate/schedules/run_now.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "qiv/core/records/uuid.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/schedules/operations.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

namespace {

// The turn of one run-now of a schedule of one opening, shared by the
// run-nows waiting for it and forgotten when none holds it.
std::shared_ptr<CancellableMutex> run_now_turn(const Orchestrator& orch, std::string_view schedule) {
  using Key = std::pair<std::string, std::string>;
  // Guards the map only for the lookup; the turn itself is waited for after this lock is released.
  static std::mutex mutex;
  // Weak pointers, so the map does not keep a turn alive once its last caller is gone.
  static std::map<Key, std::weak_ptr<CancellableMutex>> turns;
  std::lock_guard lock(mutex);
  Key key{orch.owner_id(), std::string(schedule)};
  if (auto it = turns.find(key); it != turns.end()) {
    if (auto turn = it->second.lock()) return turn;
  }
  // Sweeps dead entries whenever a new turn is made, which keeps the map from growing with each
  // schedule ever run.
  std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
  auto turn = std::make_shared<CancellableMutex>();
  turns[std::move(key)] = turn;
  return turn;
}

void tell_step(const ScheduleDispatchServices& services, std::string_view step) {
  if (services.run_now_step) services.run_now_step(step);
}

}  // namespace

std::expected<std::optional<ScheduleRunReceipt>, OrchError> find_schedule_manual_receipt(Orchestrator& orch,
                                                                                         std::string_view schedule,
                                                                                         std::string_view request) {
  // The digest covers project, schedule and request, so the same text used for two schedules gives
  // two keys.
  const auto key = QIV_TRY(request_inputs_digest(orch.project_id(), schedule, request));
  return store_find_schedule_manual_receipt_tx(orch.store(), orch.project_id(), key, schedule, request);
}

std::expected<std::string, OrchError> schedule_run(Orchestrator& orch, const ScheduleDispatchServices& services,
                                                   std::string_view id, std::optional<std::string> request,
                                                   std::stop_token stop) {
  // Comes before the schedule is read, so a repeated request is still answered after its schedule
  // was removed.
  if (request) {
    if (auto earlier = QIV_TRY(find_schedule_manual_receipt(orch, id, *request))) return earlier->execution;
  }
  auto schedule = QIV_TRY(find_schedule_record(orch.store(), orch.project_id(), id));
  if (schedule && schedule->target) {
    if (!services.admit_automation_manual_run) {
      return std::unexpected(orch_refusal("automation runs cannot be admitted here"));
    }
    // Without a request text, a fresh UUID makes each call a run of its own.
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
  // Held until the new run's task is stored and so counted.
  const auto turn = run_now_turn(orch, id);
  // Tried without waiting first, so "waits" is told only when another caller has the turn. Being
  // declared after the turn, the hold is released before the mutex can go away.
  auto held = turn->try_acquire();
  if (!held) {
    tell_step(services, "waits");
    held = turn->acquire(std::move(stop));
    if (!held) return std::unexpected(orch_refusal("the run was stopped"));
  }
  const std::uint32_t open = schedule_open_runs(orch, id);
  // One open run blocks unless the schedule allows overlap; two block even then.
  if (open > 1 || (open == 1 && !schedule->overlap)) {
    return std::unexpected(orch_refusal("a run is still under way; wait for it to end"));
  }
  ScheduledSubmission manual;
  if (request) {
    // The digest must be taken before the text is moved into the receipt below.
    manual.request = QIV_TRY(request_inputs_digest(orch.project_id(), id, *request));
    manual.receipt = std::move(request);
  } else {
    // No receipt is set here, and the UUID keeps the key from matching an earlier run.
    manual.request = schedule->id + "/" + new_uuid_v4();
  }
  tell_step(services, "counted");
  // One reading serves both arguments, so they cannot differ by a tick.
  const std::uint64_t now = orch.now_ms();
  return start_schedule_run(orch, services, *schedule, now, now, std::move(manual));
}

}  // namespace qiv::orchestrate

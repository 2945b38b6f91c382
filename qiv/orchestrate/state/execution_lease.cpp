/*
 * Gives back the hold that a stored task or run records for one owner token. Each release function
 * reads the record, checks the token and writes the change inside one guarded transaction, and a
 * mismatch counts as success without a write. ExecutionLease ties the task release to object
 * lifetime: it carries the names and the store, and a non-null store_ means the release is still
 * owed. Constructing a lease claims nothing, so the claim must already be stamped.
 */
#include "qiv/orchestrate/state/execution_lease.hpp"

#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/general_ownership.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

std::expected<void, OrchError> store_release_task_execution_tx(store::Store& store, std::string_view project,
                                                               std::string_view task_id, std::string_view owner) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto task = QIV_TRY(stored_record<TaskRecord>(tx, kTaskRecordKind, task_id));
    if (!task || task->execution_owner != owner) return {};
    task->clear_execution();
    return orch_store(store::store_tx_record_upsert(tx, kTaskRecordKind, task->id, task->write_json()));
  });
}

std::expected<void, OrchError> store_release_run_execution_tx(store::Store& store, std::string_view project,
                                                              std::string_view run_id, std::string_view owner,
                                                              std::uint64_t now_ms) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto run = QIV_TRY(stored_record<Run>(tx, kRunKind, run_id));
    // A run already gone holds no claim to release.
    if (!run || !run->owner || run->owner->token != owner) return {};
    run->owner.reset();
    run->updated_ms = now_ms;
    // A run in another phase keeps its phase and error, so a late release can't overwrite a
    // settled outcome. For example, a running run released at now_ms 500 ends ownerless and
    // interrupted with updated_ms 500.
    if (run->phase == RunPhase::pending || run->phase == RunPhase::running) {
      run->phase = RunPhase::interrupted;
      run->error = std::string(kRunCutOffError);
    }
    return store_record(tx, kRunKind, run->id, *run, false);
  });
}

ExecutionLease::ExecutionLease(std::string project, std::string task, std::string owner,
                               std::shared_ptr<store::Store> store)
    : project_(std::move(project)), task_(std::move(task)), owner_(std::move(owner)), store_(std::move(store)) {}

// Emptying the source's store_ keeps its destructor from releasing the claim this lease now holds.
ExecutionLease::ExecutionLease(ExecutionLease&& other) noexcept
    : project_(std::move(other.project_)),
      task_(std::move(other.task_)),
      owner_(std::move(other.owner_)),
      store_(std::exchange(other.store_, nullptr)) {}

ExecutionLease& ExecutionLease::operator=(ExecutionLease&& other) noexcept {
  if (this != &other) {
    // The old claim must go first, because release() reads the members overwritten below. Without
    // the self check, a self-move would give up a live claim.
    release();
    project_ = std::move(other.project_);
    task_ = std::move(other.task_);
    owner_ = std::move(other.owner_);
    store_ = std::exchange(other.store_, nullptr);
  }
  return *this;
}

ExecutionLease::~ExecutionLease() { release(); }

void ExecutionLease::release() {
  // store_ is emptied before the transaction, so a failed release is not tried again; the local
  // pointer keeps the store alive meanwhile.
  auto store = std::exchange(store_, nullptr);
  if (!store) return;
  if (auto released = store_release_task_execution_tx(*store, project_, task_, owner_); !released)
    log::error(kOwnershipLog, "could not release work execution ownership",
               {{"task", task_}, {"error", released.error().full_text()}});
}

}  // namespace qiv::orchestrate

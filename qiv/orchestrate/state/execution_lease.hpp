// Execution ownership: an orchestrator's hold on the execution of a task, and
// the guarded transactions that give a task's or an automation run's claim
// back.
//
// A claim is stamped into the stored record by the claim transaction
// (execution_owner, pid, pid_start of a task; owner of a run). Releasing it
// clears the stamp, but only while it still names the releasing owner token:
// a claim another runtime took in between is left alone.
//
//   ExecutionLease lease(orch.project_id(), task.id, orch.owner_id(), orch.store_ptr());
//   ...                                  // the task's entry keeps the lease
//   lease.release();                     // or when the lease goes
//
// A failed release is logged at error level under kOwnershipLog with
// "could not release work execution ownership" and never fails anyone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kRunCutOffError = "The execution stopped before its result was confirmed";

// Clears the stored task's execution_owner, pid and pid_start when its
// execution_owner is `owner`; a task that is not stored is nothing to do. A
// task of another project: "record belongs to another project".
[[nodiscard]] std::expected<void, OrchError> store_release_task_execution_tx(store::Store& store,
                                                                             std::string_view project,
                                                                             std::string_view task,
                                                                             std::string_view owner);

// Clears the stored run's owner when its token is `owner`, stamping
// `updated_ms`; a run still pending or running then becomes interrupted with
// kRunCutOffError (the other phases keep theirs). A run another runtime owns
// is left alone, and so is a run that is not stored (nothing to release).
// Releasing a run a second time changes nothing and succeeds.
[[nodiscard]] std::expected<void, OrchError> store_release_run_execution_tx(store::Store& store,
                                                                            std::string_view project,
                                                                            std::string_view run,
                                                                            std::string_view owner,
                                                                            std::uint64_t now_ms);

class ExecutionLease {
 public:
  ExecutionLease(std::string project, std::string task, std::string owner, std::shared_ptr<store::Store> store);
  ExecutionLease(ExecutionLease&& other) noexcept;
  ExecutionLease& operator=(ExecutionLease&& other) noexcept;
  ExecutionLease(const ExecutionLease&) = delete;
  ExecutionLease& operator=(const ExecutionLease&) = delete;
  ~ExecutionLease();

  const std::string& task() const { return task_; }

  // Gives the claim back, once; later calls do nothing.
  void release();

 private:
  std::string project_;
  std::string task_;
  std::string owner_;
  std::shared_ptr<store::Store> store_;  // none once released
};

}  // namespace qiv::orchestrate

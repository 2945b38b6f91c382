/*
 * Automation runs are read and written through the shared record helpers. Each load opens a
 * guarded transaction of its own, whereas the save joins the one its caller already holds and so
 * commits or fails with it.
 */
#include "qiv/orchestrate/records/stored_runs.hpp"

#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

std::expected<Run, OrchError> load_run(store::Store& store, std::string_view project, std::string_view id) {
  auto run = QIV_TRY(load_run_if_any(store, project, id));
  if (!run) return std::unexpected(orch_refusal(std::string(kRunUnavailable)));
  return std::move(*run);
}

std::expected<std::optional<Run>, OrchError> load_run_if_any(store::Store& store, std::string_view project,
                                                             std::string_view id) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) { return stored_record<Run>(tx, kRunKind, id); });
}

std::expected<void, OrchError> automation_run_save(store::StoreTxn& tx, Run& run, std::uint64_t now_ms) {
  // The caller's run keeps the new time even when the write below fails.
  run.updated_ms = now_ms;
  return store_record(tx, kRunKind, run.id, run, false);
}

}  // namespace qiv::orchestrate

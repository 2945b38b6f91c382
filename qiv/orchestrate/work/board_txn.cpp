#include "qiv/orchestrate/work/board_txn.hpp"

#include <utility>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// Memory takes what the change read or wrote, and loses what it found gone;
// records it never touched stay as memory has them.
template <typename T, typename Memory>
void merge_into(TxnRecords<T>& records, Memory& memory) {
  for (auto& [id, record] : records.kept()) memory.insert_or_assign(id, std::move(record));
  for (const auto& id : records.gone())
    if (auto it = memory.find(id); it != memory.end()) memory.erase(it);
}

}  // namespace

std::expected<void, OrchError> board_change_tx(Orchestrator& orch, const BoardChangeBody& body,
                                               const BoardCommitted& committed) {
  auto state = orch.state();
  auto outcome = store::store_guarded_txn(orch.store(), orch.project_id(),
                                          [&](store::StoreTxn& tx) -> std::expected<BoardChange, OrchError> {
                                            BoardChange change{.state = QIV_TRY(board_state_load(tx)), .events = {}};
                                            auto done = body(tx, change);
                                            // A record the body read but could not decode fails the
                                            // change, whatever the body made of its absence.
                                            if (auto failed = change.state.failure()) return std::unexpected(*failed);
                                            if (!done) return std::unexpected(std::move(done).error());
                                            return change;
                                          });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  merge_into(outcome->state.boards, state->boards);
  merge_into(outcome->state.items, state->works);
  if (committed) committed(*state);
  for (auto& event : outcome->events) orch.emit_event(std::move(event));
  return {};
}

std::expected<void, OrchError> work_item_put(store::StoreTxn& tx, const WorkItem& item) {
  auto value = item.write_json();
  if (!value) return std::unexpected(orch_json_error(value.error().message));
  return orch_store(store::store_tx_record_upsert(tx, kWorkItemKind, item.id, *value));
}

}  // namespace qiv::orchestrate

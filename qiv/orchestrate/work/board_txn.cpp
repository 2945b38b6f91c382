/*
 * Runs a caller's body inside one store transaction and then carries the result to memory and to
 * the event listeners. The body fills a BoardChange whose records are read as it asks for them;
 * the same object, handed out of the transaction, says what to merge and what to send. The writing
 * lock spans all of it, so two changes cannot merge in another order than they committed.
 */
#include "qiv/orchestrate/work/board_txn.hpp"

#include <utility>

#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

namespace {

// Moves the records out and leaves emptied ones behind, so it belongs after the last use of the
// state.
template <typename T>
std::vector<T> kept_records(TxnRecords<T>& records) {
  std::vector<T> out;
  out.reserve(records.kept().size());
  for (auto& [id, record] : records.kept()) out.push_back(std::move(record));
  return out;
}

template <typename T>
std::vector<std::string> gone_ids(const TxnRecords<T>& records) {
  return {records.gone().begin(), records.gone().end()};
}

}  // namespace

std::expected<void, OrchError> board_change_tx(Orchestrator& orch, const BoardChangeBody& body,
                                               const BoardCommitted& committed) {
  auto writing = orch.work().writing();
  auto outcome = store::store_guarded_txn(orch.store(), orch.project_id(),
                                          [&](store::StoreTxn& tx) -> std::expected<BoardChange, OrchError> {
                                            BoardChange change{.state = QIV_TRY(board_state_load(tx)), .events = {}};
                                            // The result is held back until the reading failure is
                                            // checked: a board row that does not decode looks
                                            // absent to the body, which might answer "no board
                                            // `b-1`" and hide the real error.
                                            auto done = body(tx, change);
                                            // A record the body read but could not decode fails the
                                            // change, whatever the body made of its absence.
                                            if (auto failed = change.state.failure()) return std::unexpected(*failed);
                                            if (!done) return std::unexpected(std::move(done).error());
                                            return change;
                                          });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  // Memory takes what the change read or wrote, and loses what it found
  // gone; records it never touched stay as memory has them.
  auto& boards = outcome->state.boards;
  // The state's readers refer to the transaction, which is over by now, so from here on just the
  // kept and gone records may be used, with no new lookups.
  auto& items = outcome->state.items;
  orch.work().merge(kept_records(boards), gone_ids(boards), kept_records(items), gone_ids(items));
  if (committed) committed();
  // Sent after the merge, so a listener that reads memory finds the change already there.
  for (auto& event : outcome->events) orch.events().emit(std::move(event));
  return {};
}

std::string no_board_text(std::string_view id) { return "no board `" + std::string(id) + "`"; }

// Writes the row alone. The body must also hold the changed item in `change.state`, because memory
// is merged from there and not from the store.
std::expected<void, OrchError> work_item_put(store::StoreTxn& tx, const WorkItem& item) {
  auto value = item.write_json();
  if (!value) return std::unexpected(orch_json_error(value.error().message));
  return orch_store(store::store_tx_record_upsert(tx, kWorkItemKind, item.id, *value));
}

}  // namespace qiv::orchestrate

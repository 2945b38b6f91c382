/*
 * Reads and replaces the stored meta-call count of one execution inside a transaction the caller
 * has already opened, turning store failures and unreadable records into OrchError values.
 */
#include "qiv/orchestrate/records/trace.hpp"

#include <utility>

#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

std::expected<std::uint64_t, OrchError> meta_calls_in_transaction(store::StoreTxn& tx, std::string_view execution) {
  auto value = store::store_tx_record_get_scoped(tx, kMetaCallsKind, execution);
  if (!value) return std::unexpected(orch_store_error(std::move(value).error()));
  // The outer value fails on a store error; the inner one is empty when no record is stored, which
  // counts as 0.
  if (!*value) return 0;
  auto count = rec::read<MetaCalls>(**value);
  if (!count) return std::unexpected(orch_json_error(std::move(count.error().message)));
  return count->calls;
}

std::expected<void, OrchError> meta_calls_put_in_transaction(store::StoreTxn& tx, std::string_view execution,
                                                             MetaCalls count) {
  auto stored = store::store_tx_record_upsert(tx, kMetaCallsKind, execution, rec::write_value(count));
  if (!stored) return std::unexpected(orch_store_error(std::move(stored).error()));
  return {};
}

}  // namespace qiv::orchestrate

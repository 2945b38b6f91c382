// Quota windows and set-matching record queries of a guarded transaction.
//
// A quota counts uses of a key within one window (a start chosen by the
// caller, usually now rounded down to the window's length); a take counts
// one use while fewer than `limit` were counted, in the same statement that
// tests it, and rolls back with the transaction that took it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/schema.hpp"

namespace qiv::store {

// True when one use was counted, false when the window was already full. A
// key of 0 or more than 256 bytes, or a limit of 0, is refused (invalid input
// "a quota needs a bounded key and a positive limit") before the table is
// touched.
[[nodiscard]] std::expected<bool, StoreError> store_tx_quota_take(StoreTxn& tx, std::string_view key,
                                                                  std::uint64_t window_start, std::uint32_t limit);

// The uses counted in that window, none before its first use.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, StoreError> store_tx_quota_used(StoreTxn& tx,
                                                                                          std::string_view key,
                                                                                          std::uint64_t window_start);

// The project's records of a kind, field and set field that an index holds:
// the records whose field equals `text` and whose state field is one of
// `values`, by id,
// at most `limit` (raised to 1, lowered to 1001), read from the index's
// entries of each value, so records in other states are never read.
[[nodiscard]] std::expected<std::vector<Json>, StoreError> store_tx_records_in_states(
    StoreTxn& tx, const StateIndex& index, std::string_view text, std::span<const std::string_view> values,
    std::uint32_t limit);

}  // namespace qiv::store

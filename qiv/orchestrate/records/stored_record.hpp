// Reading a stored record of the transaction's project as its form: none
// when there is none, the store's failure or the form's refusal otherwise.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

template <typename T>
[[nodiscard]] std::expected<T, OrchError> read_record_as(const Json& value) {
  return orch_read(rec::read<T>(value));
}

template <typename T>
[[nodiscard]] std::expected<std::optional<T>, OrchError> stored_record(store::StoreTxn& tx, std::string_view kind,
                                                                       std::string_view id) {
  const auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kind, id)));
  if (!value) return std::nullopt;
  return read_record_as<T>(*value);
}

// A new record made by `draw`, drawn again while a stored record of `kind`
// holds its id, in this project or another (whose record the scoped read
// refuses): ids of 8 hexadecimal digits (work items, boards) are met again
// often enough once a store holds tens of thousands of them, and the insert
// of a taken one failed its whole transaction. After 16 draws, "no free
// `what` id".
template <typename T>
[[nodiscard]] std::expected<T, OrchError> unused_record(store::StoreTxn& tx, std::string_view kind,
                                                        std::string_view what, const std::function<T()>& draw) {
  constexpr int kMaxDraws = 16;
  for (int draws = 1;; ++draws) {
    T made = draw();
    auto taken = store::store_tx_record_get_scoped(tx, kind, made.id);
    if (taken && !*taken) return made;
    if (draws == kMaxDraws) {
      if (!taken) return std::unexpected(orch_store_error(std::move(taken).error()));
      return std::unexpected(orch_runtime_error("no free " + std::string(what) + " id"));
    }
  }
}

// Writes the record's form under kind and id, as a new record or over the
// project's own.
template <typename T>
[[nodiscard]] std::expected<void, OrchError> store_record(store::StoreTxn& tx, std::string_view kind,
                                                          std::string_view id, const T& record, bool insert) {
  auto value = rec::try_write_value(record);
  if (!value) return std::unexpected(orch_json_error(std::move(value.error().message)));
  return orch_store(insert ? store::store_tx_record_insert(tx, kind, id, *value)
                           : store::store_tx_record_upsert(tx, kind, id, *value));
}

}  // namespace qiv::orchestrate

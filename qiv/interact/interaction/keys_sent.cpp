/*
 * Keeps, for each computer, one store record that maps provider ids to key digests. Reading and
 * recording share one conversion from stored JSON to a map, which keeps a store error apart from a
 * missing or damaged record. Recording runs its read and its write inside one guarded transaction,
 * while forgetting is a plain delete whose failure is only logged.
 */
#include "qiv/interact/interaction/keys_sent.hpp"

#include <optional>

#include "qiv/core/log.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

namespace qiv::interact {

namespace {

constexpr std::string_view kKeysSentLog = "qiv_interact::interaction";

// The map a stored value holds; a damaged one holds none.
KeysSent keys_of(const std::optional<Json>& value) {
  KeysSent keys;
  if (!value || !value->is_object()) return keys;
  for (const auto& [provider, digest] : value->items()) {
    // One bad value drops the whole map, entries already collected included: {"openai": 5, "xai":
    // "d"} reads as empty, not as xai alone.
    if (!digest.is_string()) return {};
    keys[provider] = digest.get<std::string>();
  }
  return keys;
}

std::expected<KeysSent, store::StoreError> read_result(std::expected<std::optional<Json>, store::StoreError> read) {
  if (!read) return std::unexpected(std::move(read).error());
  return keys_of(*read);
}

}  // namespace

std::expected<KeysSent, store::StoreError> store_read_keys_sent(store::Store& store, std::string_view computer) {
  return read_result(store::store_record_get(store, kKeysSentKind, computer));
}

std::expected<void, store::StoreError> store_record_key_sent(store::Store& store, std::string_view computer,
                                                             std::string_view provider, std::string_view digest,
                                                             const std::function<void()>& between) {
  return store::store_guarded_txn(store, computer, [&](store::StoreTxn& tx) -> std::expected<void, store::StoreError> {
    // A failed read leaves the lambda here with its error, before anything is written, so a record
    // that could not be read is not overwritten by a map with a single key.
    KeysSent keys = QIV_TRY(read_result(store::store_tx_record_get_scoped(tx, kKeysSentKind, computer)));
    if (between) between();
    keys[std::string(provider)] = std::string(digest);
    // The object is built anew from the map rather than patched, so nothing of a damaged record
    // survives.
    Json value = Json::object();
    for (const auto& [id, sent] : keys) value[id] = sent;
    return store::store_tx_record_upsert(tx, kKeysSentKind, computer, value);
  });
}

void store_forget_keys_sent(store::Store& store, std::string_view computer) {
  // The function returns nothing, so this log line is the one trace of a failed delete. It names
  // the computer and the error, not the digests.
  if (auto deleted = store::store_record_delete(store, kKeysSentKind, computer); !deleted) {
    log::warn(kKeysSentLog, "could not forget the keys sent to a computer",
              {{"computer", std::string(computer)}, {"error", deleted.error().full_text()}});
  }
}

std::expected<bool, store::StoreError> store_delete_held_chat(store::Store& store, std::string_view session) {
  return store::store_record_delete(store, kHeldChatKind, session);
}

}  // namespace qiv::interact

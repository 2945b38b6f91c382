// A conversation read inside a guarded transaction, and the writes of the
// same transaction that follow the read. The transaction holds the store's
// writer from the read to its end, so the writes need not read and decode
// the conversation again to know it is there and the transaction project's.
//
//   auto held = QIV_TRY(store_tx_session_hold(tx, id));
//   if (!held) return "conversation was deleted";
//   QIV_TRY(store_tx_session_turn_put(tx, *held, index, turn));
//   QIV_TRY(store_tx_session_update(tx, *held, updated));
//
// A HeldSession is good only inside the transaction that read it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/store/error.hpp"

namespace qiv::store {

class StoreTxn;

// A conversation's row decoded: the value its text holds and the record
// that value reads as, never changed once made.
struct DecodedSessionRow {
  std::string text;
  Json value;
  std::expected<SessionRecord, rec::ReadError> record;
};

// The decoding of a conversation row's text, from the rows decoded last
// when one had the same text; a text that is no JSON is refused.
[[nodiscard]] std::expected<std::shared_ptr<const DecodedSessionRow>, StoreError> decoded_session_row(
    std::string_view text);

class HeldSession {
 public:
  const std::string& id() const { return id_; }
  const Json& value() const { return row_->value; }
  // The value read as a record, or why it does not read as one.
  [[nodiscard]] const std::expected<SessionRecord, rec::ReadError>& record() const { return row_->record; }

 private:
  HeldSession(std::string id, std::shared_ptr<const DecodedSessionRow> row) : id_(std::move(id)), row_(std::move(row)) {}
  friend std::expected<std::optional<HeldSession>, StoreError> store_tx_session_hold(StoreTxn& tx,
                                                                                   std::string_view id);
  std::string id_;
  std::shared_ptr<const DecodedSessionRow> row_;
};

// The conversation as store_tx_session_get_scoped reads it: none when it is
// missing, another project's refused.
[[nodiscard]] std::expected<std::optional<HeldSession>, StoreError> store_tx_session_hold(StoreTxn& tx,
                                                                                        std::string_view id);

// store_tx_session_update, store_tx_session_turn_get and
// store_tx_session_turn_put of a conversation this transaction has read.
[[nodiscard]] std::expected<void, StoreError> store_tx_session_update(StoreTxn& tx, const HeldSession& session,
                                                                      const Json& value);
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_tx_session_turn_get(StoreTxn& tx,
                                                                                      const HeldSession& session,
                                                                                      std::uint32_t index);
[[nodiscard]] std::expected<void, StoreError> store_tx_session_turn_put(StoreTxn& tx, const HeldSession& session,
                                                                        std::uint32_t index, const Json& turn);

// The conversation's turn at `index` when no turn is stored after it (it is
// the latest); none otherwise.
[[nodiscard]] std::expected<std::optional<Json>, StoreError> store_tx_session_latest_turn_at(StoreTxn& tx,
                                                                                            const HeldSession& session,
                                                                                            std::uint32_t index);

}  // namespace qiv::store

/*
 * Converts between the raw records of a store transaction and the typed ones of the General turn.
 * Each read fetches and then parses, and a failure of either step comes back as an OrchError.
 * Absence is kept apart from failure: an empty optional for submissions and slots, a refusal for a
 * conversation.
 */
#include "qiv/orchestrate/general/general_store.hpp"

#include "qiv/store/txn_ops.hpp"

namespace qiv::orchestrate {

std::expected<SessionRecord, OrchError> tx_conversation(store::StoreTxn& tx, std::string_view conversation) {
  auto value = QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, conversation)));
  if (!value) return std::unexpected(orch_refusal("the conversation was deleted"));
  return orch_read(SessionRecord::from_json(*value));
}

std::expected<std::optional<Submission>, OrchError> tx_submission(store::StoreTxn& tx, std::string_view id) {
  auto value = QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kSubmissionKind, id)));
  // A stored record that cannot be parsed is an error, never an empty optional.
  if (!value) return std::nullopt;
  return QIV_TRY(orch_read(Submission::from_value(*value)));
}

std::expected<std::optional<GeneralSlot>, OrchError> tx_slot(store::StoreTxn& tx, std::string_view conversation,
                                                             std::uint32_t turn) {
  auto value =
      QIV_TRY(orch_store(store::store_tx_record_get_scoped(tx, kGeneralSlotKind, general_slot_key(conversation, turn))));
  if (!value) return std::nullopt;
  return QIV_TRY(orch_read(GeneralSlot::from_value(*value)));
}

// Overwrites whatever slot is stored, without looking at its owner. A caller that must respect an
// owner reads it with tx_slot first, in the same transaction.
std::expected<void, OrchError> tx_slot_put(store::StoreTxn& tx, std::string_view conversation, std::uint32_t turn,
                                           const GeneralSlot& slot) {
  return orch_store(
      store::store_tx_record_upsert(tx, kGeneralSlotKind, general_slot_key(conversation, turn), slot.write_json()));
}

}  // namespace qiv::orchestrate

// Reads and writes of the General turn's records inside a guarded
// transaction of the project, shared by its slots, results and lookups.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/general_work.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

// The conversation; "the conversation was deleted" when it is gone.
[[nodiscard]] std::expected<SessionRecord, OrchError> tx_conversation(store::StoreTxn& tx,
                                                                      std::string_view conversation);

[[nodiscard]] std::expected<std::optional<Submission>, OrchError> tx_submission(store::StoreTxn& tx,
                                                                                std::string_view id);

[[nodiscard]] std::expected<std::optional<GeneralSlot>, OrchError> tx_slot(store::StoreTxn& tx,
                                                                           std::string_view conversation,
                                                                           std::uint32_t turn);

[[nodiscard]] std::expected<void, OrchError> tx_slot_put(store::StoreTxn& tx, std::string_view conversation,
                                                         std::uint32_t turn, const GeneralSlot& slot);

}  // namespace qiv::orchestrate

// Stored turn records read back: the trace of each turn of a chat, one JSON
// text per turn in `turn_traces`, also snapshots of a running turn (`live`).
// Written by the interaction core with all six keys; read here leniently:
// `cancelled` and `live` false and `error` absent when missing, unknown keys
// skipped, and the array form of three to six elements.
//
//   auto record = load_turn_record(store, session, 3);   // none: missing or unreadable
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/store/store.hpp"

namespace qiv::ui {

[[nodiscard]] std::expected<interact::TurnRecord, rec::ReadError> turn_record_from_json(const Json& value);

// The stored turn; none when the row is missing, the store fails or the
// record does not read.
std::optional<interact::TurnRecord> load_turn_record(store::Store& store, std::string_view session,
                                                     std::uint32_t index);

}  // namespace qiv::ui

// Completion notices for paired phones: when a chat turn ends, a store
// record tells the native-push delivery that the chat finished or needs
// the person.
//
//   QIV_TRY(record_completion(store, *clock, host.native_push_relay().get(), session_id, index, ok));
//
// Nothing is written while the native-push relay is off (none set, or its
// pilot over) or no device is registered. One turn of one chat
// has one id whatever its outcome, so recording it again replaces it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/core/record.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/notify/push_records.hpp"

namespace qiv::ui {

struct NativePushRelay;  // qiv/ui/notify/native_push_relay.hpp

// The notice's id: push_digest of "completed", the session id and the key.
std::string completion_id(std::string_view session, std::string_view key);

// Records the notice of a finished turn. `relay` is the host's relay
// setting (none: off). The key is the turn's index, or the clock's
// milliseconds when it has none. A store failure is returned.
[[nodiscard]] std::expected<void, store::StoreError> record_completion(store::Store& store, const Clock& clock,
                                                                       const NativePushRelay* relay,
                                                                       std::string_view session,
                                                                       std::optional<std::uint32_t> index, bool ok);

}  // namespace qiv::ui

// Settling the work a stop or a crash left running, once, when the runtime
// is opened over a store and before any work starts:
//   - every call still marked running whose process is gone (see
//     work_owner_alive, at start-up) is finished with the error
//     "interrupted: the process stopped before this call finished", through
//     the store's conditional update: a call that another writer changed
//     meanwhile is left to it and not counted;
//   - every conversation with a turn stored but never counted is opened once,
//     which commits that turn as interrupted (session.hpp).
//
//   auto marked = QIV_TRY(interrupted_work_recovery(store));
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::session {

inline constexpr std::string_view kInterruptedCallError = "interrupted: the process stopped before this call finished";

// The number of calls marked. A store failure while reading or marking calls,
// or while listing the conversations, ends the pass with it (calls already
// marked stay marked); a conversation that cannot be opened is logged
// ("an interrupted turn was not marked: <error>") and skipped.
[[nodiscard]] std::expected<std::uint64_t, RuntimeError> interrupted_work_recovery(store::Store& store);

}  // namespace qiv::runtime::session

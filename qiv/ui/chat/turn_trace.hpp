// The trace of a chat's turn as the chat calls read it (the trace itself is
// built by the interaction core).
//
//   auto trace = chat_turn_trace(*chat, 3, stop);   // the stored turn 3
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/interact/interaction/turn_trace.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

using interact::turn_trace;

// The trace of the chat's stored turn `index`; without one, of its running
// turn, else of the latest turn its session holds. None when there is no
// such turn; an error only when stopped while waiting for the session.
[[nodiscard]] std::expected<std::optional<orchestrate::Trace>, UiError> chat_turn_trace(
    store::Store& store, ChatHandle& chat, std::optional<std::uint32_t> index, std::stop_token stop);

}  // namespace qiv::ui

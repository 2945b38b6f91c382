// The trace view of one chat turn, built from its record: the turn's steps,
// model calls and their token sums, the context report of each request, one
// line per event and one view per tool call asked, which the call's later
// events (its result, a reuse, a refusal, an approval) update.
//
//   orchestrate::Trace trace = turn_trace(record);
//   auto trace = chat_turn_trace(*chat, 3, stop);   // the stored turn 3
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/ui/host/chat_handle.hpp"

namespace qiv::ui {

orchestrate::Trace turn_trace(const interact::TurnRecord& record);

// The trace of the chat's stored turn `index`; without one, of its running
// turn, else of the latest turn its session holds. None when there is no
// such turn; an error only when stopped while waiting for the session.
[[nodiscard]] std::expected<std::optional<orchestrate::Trace>, std::string> chat_turn_trace(
    store::Store& store, ChatHandle& chat, std::optional<std::uint32_t> index, std::stop_token stop);

}  // namespace qiv::ui

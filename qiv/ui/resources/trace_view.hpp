// One call of a turn's `Trace` view with the entries that belong to it, as
// the call detail and the task call answer; a task's trace is collected from
// its stored harness events as a chat turn's is (append_turn_event).
//
//   auto call = trace_call(turn_trace(record), 1);      // the call numbered 1
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

// The call numbered `n` with the entries that belong to it; none when the
// view has no such call.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::uint64_t n);
// The call whose id is `id`.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::string_view id);

}  // namespace qiv::ui

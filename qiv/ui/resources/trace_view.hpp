// The trace of one turn collected from its harness events as they arrive (a
// run of text deltas is one item), and one call of a turn's `Trace` view with
// the entries that belong to it, as the call detail and the task call answer.
//
//   interact::TurnRecord record{.input = "hi"};
//   trace_append(record, event::TextDelta{"Hel"}, 0);
//   trace_append(record, event::TextDelta{"lo"}, 3);   // still one item
//   auto call = trace_call(turn_trace(record), 1);      // the call numbered 1
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

// Adds the event to the trace: a text delta right after another is merged
// into it, a withdrawal cuts its text from the delta before it first.
void trace_append(interact::TurnRecord& trace, runtime::HarnessEvent event, std::uint64_t at_ms);

// The call numbered `n` with the entries that belong to it; none when the
// view has no such call.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::uint64_t n);
// The call whose id is `id`.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::string_view id);

}  // namespace qiv::ui

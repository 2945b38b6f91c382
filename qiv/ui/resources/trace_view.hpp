// The trace panel's view of one turn, built from its harness events in two
// stages: the events collected in order with their moments (an
// interact::TurnRecord, where a run of text deltas is one item), then the
// `Trace` view with one entry per item, one call view per tool call and the
// turn's totals.
//
//   interact::TurnRecord record{.input = "hi"};
//   trace_append(record, event::Step{1}, 0);
//   orchestrate::Trace view = trace_view(record);
//   auto call = trace_call(view, 1);   // the call numbered 1 and its entries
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

orchestrate::Trace trace_view(const interact::TurnRecord& trace);

// The call numbered `n` with the entries that belong to it; none when the
// view has no such call.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::uint64_t n);
// The call whose id is `id`.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::string_view id);

}  // namespace qiv::ui

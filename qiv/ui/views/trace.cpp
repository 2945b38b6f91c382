/*
 * Picks one action call out of a trace and returns it with the entries that carry its number.
 * Lookup by number and lookup by id both end in call_trace, which answers nothing for a missing
 * call. For a task, the stored events are first read in order into a turn record, and the trace
 * built from that record is then searched by id.
 */
#include "qiv/ui/views/trace.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/record.hpp"
#include "qiv/interact/interaction/turn_record.hpp"
#include "qiv/interact/interaction/turn_trace.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::ui {

namespace {

using orchestrate::CallView;

std::optional<CallTrace> call_trace(const orchestrate::Trace& view, const CallView* call) {
  if (!call) return std::nullopt;
  CallTrace out;
  out.call = rec::write_value(*call);
  out.invocation = call->invocation;
  for (const auto& entry : view.entries) {
    // Entries are matched on the call's number even when the lookup was by id.
    if (entry.call == call->n) out.entries.push_back(rec::write_value(entry));
  }
  return out;
}

}  // namespace

std::expected<std::optional<CallTrace>, UiError> task_trace_call(const orchestrate::TaskRecord& task,
                                                                 const std::vector<Json>& events,
                                                                 std::string_view call) {
  interact::TurnRecord trace;
  trace.input = task.objective;
  trace.live = orchestrate::is_unfinished(task.state);
  std::optional<std::uint64_t> first;
  for (const Json& e : events) {
    const auto at = e.find("at_ms");
    const bool timed = at != e.end() && (at->is_number_unsigned() || (at->is_number_integer() && *at >= 0));
    const std::uint64_t at_ms = timed ? at->get<std::uint64_t>() : 0;
    // The origin is set before the filter below, so a leading task_started at 1000 counts and an
    // agent event at 1020 gets time 20.
    if (!first) first = at_ms;
    if (e.value("type", "") != "agent" || !e.contains("event")) continue;
    auto harness = runtime::harness_event_read(e["event"]);
    if (!harness) return std::unexpected(ui_error(std::move(harness).error()));
    // The times are unsigned, so an event stamped before the first one gets 0 instead of wrapping
    // round.
    interact::append_turn_event(trace.events, {at_ms > *first ? at_ms - *first : 0, std::move(*harness)});
  }
  return trace_call(interact::turn_trace(trace), call);
}

std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::uint64_t n) {
  const auto it = std::ranges::find(view.calls, n, &CallView::n);
  return call_trace(view, it == view.calls.end() ? nullptr : &*it);
}

std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::string_view id) {
  const auto it = std::ranges::find(view.calls, id, &CallView::id);
  return call_trace(view, it == view.calls.end() ? nullptr : &*it);
}

}  // namespace qiv::ui

#include "qiv/ui/resources/trace_view.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/ui/chat/turn_trace.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

namespace {

using orchestrate::CallView;

std::optional<CallTrace> call_trace(const orchestrate::Trace& view, const CallView* call) {
  if (!call) return std::nullopt;
  CallTrace out;
  out.call = rec::write_value(*call);
  out.invocation = call->invocation;
  for (const auto& entry : view.entries) {
    if (entry.call == call->n) out.entries.push_back(rec::write_value(entry));
  }
  return out;
}

}  // namespace

std::expected<std::optional<CallTrace>, std::string> chat_trace_call(Host& host, ChatHandle& chat, TurnChoice turn,
                                                                     std::uint64_t n, std::stop_token stop) {
  auto trace = chat_turn_trace(host.store(), chat, turn, std::move(stop));
  if (!trace) return std::unexpected(std::move(trace).error());
  if (!*trace) return std::nullopt;
  return trace_call(**trace, n);
}

std::expected<std::optional<CallTrace>, std::string> task_trace_call(const orchestrate::TaskRecord& task,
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
    if (!first) first = at_ms;
    if (e.value("type", "") != "agent" || !e.contains("event")) continue;
    auto harness = runtime::harness_event_read(e["event"]);
    if (!harness) return std::unexpected(harness.error().message);
    interact::append_turn_event(trace.events, {at_ms > *first ? at_ms - *first : 0, std::move(*harness)});
  }
  return trace_call(turn_trace(trace), call);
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

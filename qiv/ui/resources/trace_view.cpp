#include "qiv/ui/resources/trace_view.hpp"

#include <algorithm>
#include <variant>

#include "qiv/core/record.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/interact/turn/trace_lines.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/ui/chat/turn_record_reader.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::ui {

namespace {

namespace event = runtime::event;
using orchestrate::CallStatus;
using orchestrate::CallView;

// The latest call view that matches, searching back from the newest.
template <typename Match>
CallView* latest(std::vector<CallView>& calls, Match match) {
  const auto it = std::ranges::find_if(calls.rbegin(), calls.rend(), match);
  return it == calls.rend() ? nullptr : &*it;
}

CallView* latest_running(std::vector<CallView>& calls, const std::string& action) {
  return latest(calls, [&](const CallView& c) { return c.action == action && c.status == CallStatus::running; });
}

bool settled(CallStatus status) {
  return status == CallStatus::ok || status == CallStatus::failed || status == CallStatus::reused;
}

// Walks the items once, keeping the current step and whether the person was
// asked since the latest tool call.
class ViewBuilder {
 public:
  explicit ViewBuilder(orchestrate::Trace& view) : view_(view) {}

  // The number of the call view the event made or changed, if any.
  std::optional<std::uint64_t> take(const runtime::HarnessEvent& item, std::uint64_t at_ms) {
    return std::visit([&](const auto& e) { return on(e, at_ms); }, item);
  }

  std::uint64_t step() const { return step_; }

 private:
  static std::optional<std::uint64_t> number_of(const CallView* call) {
    return call ? std::optional(call->n) : std::nullopt;
  }

  std::optional<std::uint64_t> on(const event::Step& e, std::uint64_t) {
    step_ = e.index;
    view_.steps = std::max(view_.steps, e.index);
    return std::nullopt;
  }
  std::optional<std::uint64_t> on(const event::Context& e, std::uint64_t) {
    view_.requests.push_back(e.report);
    for (CallView& call : view_.calls) {
      if (call.step >= step_ || !settled(call.status)) continue;
      if (call.step >= e.report.compressed_rounds) {
        ++call.seen_by_requests;
      } else if (!call.left_window_at) {
        call.left_window_at = step_;
      }
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> on(const event::ModelCall& e, std::uint64_t) {
    ++view_.model_calls;
    view_.prompt_tokens += e.usage.prompt_tokens;
    view_.completion_tokens += e.usage.completion_tokens;
    view_.cached_tokens += e.usage.cached_tokens;
    view_.measured = view_.measured && e.usage.measured;
    return std::nullopt;
  }
  std::optional<std::uint64_t> on(const event::ToolCall& e, std::uint64_t at_ms) {
    asked_ = false;
    CallView call;
    call.n = view_.calls.size() + 1;
    call.id = e.id;
    call.action = e.action;
    call.input = e.input;
    call.step = step_;
    call.at_ms = at_ms;
    view_.calls.push_back(std::move(call));
    return view_.calls.back().n;
  }
  std::optional<std::uint64_t> on(const event::ToolResult& e, std::uint64_t) {
    CallView* call = latest(view_.calls, [&](const CallView& c) { return c.id == e.id; });
    if (!call) return std::nullopt;
    call->status = e.ok ? CallStatus::ok : CallStatus::failed;
    call->summary = e.summary;
    call->error = e.error;
    call->duration_ms = e.duration_ms;
    call->invocation = e.invocation.empty() ? std::nullopt : std::optional(e.invocation);
    call->context_tokens = e.context_tokens;
    return call->n;
  }
  std::optional<std::uint64_t> on(const event::Duplicate& e, std::uint64_t) {
    CallView* call = latest_running(view_.calls, e.action);
    if (call) {
      call->status = CallStatus::reused;
      call->summary = e.reused;
    }
    return number_of(call);
  }
  std::optional<std::uint64_t> on(const event::NeedsApproval& e, std::uint64_t) {
    CallView* call = latest_running(view_.calls, e.action);
    if (call) call->status = CallStatus::refused;
    return number_of(call);
  }
  std::optional<std::uint64_t> on(const event::ApprovalRequested&, std::uint64_t) {
    asked_ = true;
    return std::nullopt;
  }
  std::optional<std::uint64_t> on(const event::ApprovalResolved& e, std::uint64_t) {
    CallView* call = latest_running(view_.calls, e.action);
    if (call) {
      call->approval = orchestrate::ApprovalView{e.class_, e.decision, !asked_};
      if (e.decision == runtime::ApprovalDecision::deny) call->status = CallStatus::denied;
    }
    return number_of(call);
  }
  template <typename Other>
  std::optional<std::uint64_t> on(const Other&, std::uint64_t) {
    return std::nullopt;
  }

  orchestrate::Trace& view_;
  std::uint64_t step_ = 0;
  bool asked_ = false;
};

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

// The record's events collected again, so that a record written event by
// event shows its text deltas merged.
interact::TurnRecord collected(const interact::TurnRecord& record) {
  interact::TurnRecord out = record;
  out.events.clear();
  for (const auto& item : record.events) trace_append(out, item.event, item.at_ms);
  return out;
}

// The turn a call detail reads: the stored one asked for, else the running
// one, else the last stored one.
std::expected<std::optional<interact::TurnRecord>, std::string> chosen_turn(Host& host, ChatHandle& chat,
                                                                           TurnChoice turn) {
  const std::string session = chat.session_id();
  if (turn) return load_turn_record(host.store(), session, *turn);
  if (auto running = chat.running_turn(); running && running->control) {
    return interact::TurnRecord(*running->control->live());
  }
  auto last = store::store_session_turns_recent(host.store(), session, 1);
  if (!last) return std::unexpected(last.error().full_text());
  if (last->empty()) return std::nullopt;
  return load_turn_record(host.store(), session, read_turn_record(last->back()).index);
}

}  // namespace

std::expected<std::optional<CallTrace>, std::string> chat_trace_call(Host& host, ChatHandle& chat, TurnChoice turn,
                                                                     std::uint64_t n) {
  auto record = chosen_turn(host, chat, turn);
  if (!record) return std::unexpected(std::move(record).error());
  if (!*record) return std::nullopt;
  return trace_call(trace_view(collected(**record)), n);
}

std::expected<std::optional<CallTrace>, std::string> task_trace_call(const orchestrate::TaskRecord& task,
                                                                     const std::vector<Json>& events,
                                                                     std::string_view call) {
  interact::TurnRecord trace{.input = task.objective, .live = orchestrate::is_unfinished(task.state)};
  std::optional<std::uint64_t> first;
  for (const Json& e : events) {
    const auto at = e.find("at_ms");
    const std::uint64_t at_ms = at != e.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
    if (!first) first = at_ms;
    if (e.value("type", "") != "agent" || !e.contains("event")) continue;
    auto harness = runtime::harness_event_read(e["event"]);
    if (!harness) return std::unexpected(harness.error().message);
    trace_append(trace, std::move(*harness), at_ms > *first ? at_ms - *first : 0);
  }
  return trace_call(trace_view(trace), call);
}

void trace_append(interact::TurnRecord& trace, runtime::HarnessEvent event, std::uint64_t at_ms) {
  auto* last = trace.events.empty() ? nullptr : std::get_if<event::TextDelta>(&trace.events.back().event);
  if (const auto* delta = std::get_if<event::TextDelta>(&event); delta && last) {
    last->text += delta->text;
    return;
  }
  if (const auto* withdrawn = std::get_if<event::TextWithdrawn>(&event); withdrawn && last) {
    if (last->text.ends_with(withdrawn->text)) {
      last->text.resize(last->text.size() - withdrawn->text.size());
      if (last->text.empty()) trace.events.pop_back();
    }
  }
  trace.events.push_back({at_ms, std::move(event)});
}

orchestrate::Trace trace_view(const interact::TurnRecord& trace) {
  orchestrate::Trace view;
  view.input = trace.input;
  view.elapsed_ms = trace.elapsed_ms;
  view.cancelled = trace.cancelled;
  view.error = trace.error;
  view.live = trace.live;
  view.measured = true;
  ViewBuilder builder(view);
  for (const interact::Timed& item : trace.events) {
    const std::optional<std::uint64_t> call = builder.take(item.event, item.at_ms);
    interact::TraceLine line = interact::format_call_summary_line(item.event);
    view.entries.push_back({.at_ms = item.at_ms,
                            .step = builder.step(),
                            .kind = line.kind,
                            .text = std::move(line.text),
                            .detail = std::move(line.detail),
                            .call = call,
                            .tone = line.tone});
  }
  if (!view.live) {
    for (CallView& call : view.calls) {
      if (call.status == CallStatus::running) call.status = CallStatus::not_run;
    }
  }
  return view;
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

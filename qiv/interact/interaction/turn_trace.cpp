/*
 * Turns a stored turn into its trace view by replaying the events once, in order. Each event first
 * updates the builder through an overload of on(), then its formatted line is added with the step
 * and call number now in force. Results are matched to calls by id, while repeats and approvals go
 * by action name to the latest call still running. A call must therefore come before the events
 * that settle it.
 */
#include "qiv/interact/interaction/turn_trace.hpp"

#include <algorithm>

#include "qiv/interact/interaction/trace_lines.hpp"

namespace qiv::interact {

namespace {

using orchestrate::CallStatus;
using orchestrate::CallView;
namespace run_ev = runtime::event;

// Walks a turn's events in order, keeping the step they belong to and
// whether the person was asked about the call waiting for approval.
class TraceBuilder {
 public:
  explicit TraceBuilder(const TurnRecord& record) {
    trace_.input = record.input;
    trace_.elapsed_ms = record.elapsed_ms;
    trace_.cancelled = record.cancelled;
    trace_.error = record.error;
    trace_.live = record.live;
    trace_.measured = true;
  }

  void add(const Timed& timed) {
    at_ms_ = timed.at_ms;
    // Cleared per event, so a line names a call only if its own event was matched to one.
    call_ = std::nullopt;
    std::visit([this](const auto& e) { on(e); }, static_cast<const runtime::HarnessEvent::variant&>(timed.event));
    // on() has to run first: a step event's line then already carries the new step number.
    const TraceLine line = format_call_summary_line(timed.event);
    trace_.entries.push_back({timed.at_ms, step_, line.kind, line.text, line.detail, call_, line.tone});
  }

  orchestrate::Trace finish() && {
    if (!trace_.live) {
      for (auto& call : trace_.calls) {
        // Once the turn is no longer live, a call still marked as running is shown as not run.
        if (call.status == CallStatus::running) call.status = CallStatus::not_run;
      }
    }
    return std::move(trace_);
  }

 private:
  void on(const run_ev::Step& e) {
    step_ = e.index;
    trace_.steps = std::max(trace_.steps, e.index);
  }
  void on(const run_ev::ModelCall& e) {
    ++trace_.model_calls;
    trace_.prompt_tokens += e.usage.prompt_tokens;
    trace_.completion_tokens += e.usage.completion_tokens;
    trace_.cached_tokens += e.usage.cached_tokens;
    if (!e.usage.measured) trace_.measured = false;
  }
  void on(const run_ev::Context& e) {
    trace_.requests.push_back(e.report);
    for (auto& call : trace_.calls) {
      const bool settled =
          call.status == CallStatus::ok || call.status == CallStatus::failed || call.status == CallStatus::reused;
      // Calls of the current step are passed over, as are those that were refused, denied or still
      // running.
      if (call.step >= step_ || !settled) continue;
      if (call.step >= e.report.compressed_rounds) {
        ++call.seen_by_requests;
      } else if (!call.left_window_at) {
        call.left_window_at = step_;
      }
    }
  }
  void on(const run_ev::ToolCall& e) {
    CallView call;
    // Calls are only appended, so this number, counted from 1, keeps pointing at the same call.
    call.n = trace_.calls.size() + 1;
    call.id = e.id;
    call.action = e.action;
    call.input = e.input;
    call.step = step_;
    call.at_ms = at_ms_;
    trace_.calls.push_back(std::move(call));
    asked_ = false;
    call_ = trace_.calls.back().n;
  }
  void on(const run_ev::ToolResult& e) {
    // Searched from the back, so a repeated id goes to its latest call.
    const auto it = std::find_if(trace_.calls.rbegin(), trace_.calls.rend(), [&](const CallView& c) { return c.id == e.id; });
    if (it == trace_.calls.rend()) return;
    it->status = e.ok ? CallStatus::ok : CallStatus::failed;
    if (!e.summary.empty()) it->summary = e.summary;
    it->error = e.error;
    if (!e.invocation.empty()) it->invocation = e.invocation;
    it->duration_ms = e.duration_ms;
    it->context_tokens = e.context_tokens;
    call_ = it->n;
  }
  void on(const run_ev::Duplicate& e) {
    if (CallView* call = latest_running(e.action)) {
      call->status = CallStatus::reused;
      call->summary = e.reused;
      call_ = call->n;
    }
  }
  void on(const run_ev::NeedsApproval& e) {
    if (CallView* call = latest_running(e.action)) {
      call->status = CallStatus::refused;
      call_ = call->n;
    }
  }
  void on(const run_ev::ApprovalRequested&) { asked_ = true; }
  void on(const run_ev::ApprovalResolved& e) {
    if (CallView* call = latest_running(e.action)) {
      // The last value is true when no question was asked since the latest call was added.
      call->approval = orchestrate::ApprovalView{e.class_, e.decision, !asked_};
      // This ends the running state, so a later event for the same action cannot match this call.
      if (e.decision == runtime::ApprovalDecision::deny) call->status = CallStatus::denied;
      call_ = call->n;
    }
  }
  // Events without an overload of their own land here: they change no state but still get their
  // line.
  template <typename Other>
  void on(const Other&) {}

  // The pointer goes into the calls vector and is good only until the next call is added.
  CallView* latest_running(const std::string& action) {
    const auto it = std::find_if(trace_.calls.rbegin(), trace_.calls.rend(), [&](const CallView& c) {
      return c.action == action && c.status == CallStatus::running;
    });
    return it == trace_.calls.rend() ? nullptr : &*it;
  }

  orchestrate::Trace trace_;
  std::uint64_t step_ = 0;
  std::uint64_t at_ms_ = 0;
  bool asked_ = false;
  std::optional<std::uint64_t> call_;
};

}  // namespace

orchestrate::Trace turn_trace(const TurnRecord& record) {
  TraceBuilder builder(record);
  for (const auto& timed : record.events) builder.add(timed);
  return std::move(builder).finish();
}

}  // namespace qiv::interact

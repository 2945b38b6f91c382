// One call of a turn's `Trace` view with the entries that belong to it, as
// the call detail and the task call answer; a task's trace is collected from
// its stored harness events as a chat turn's is (append_turn_event).
//
//   auto call = trace_call(turn_trace(record), 1);      // the call numbered 1
//   auto found = task_trace_call(task, events, "c1");  // the call with id c1
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

// One action call of a trace as the page's call detail shows it.
struct CallTrace {
  Json call;                               // the CallView, with its approval
  std::optional<std::string> invocation;   // the Invocation the call names
  std::optional<std::string> invocation_project;  // where it is stored; the reference's project when none
  Json entries = Json::array();            // the call's TraceEntry values
};

// The call numbered `n` with the entries that belong to it; none when the
// view has no such call.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::uint64_t n);
// The call whose id is `id`.
std::optional<CallTrace> trace_call(const orchestrate::Trace& view, std::string_view id);

// The call whose id is `call` in the trace built from a task's events: its
// agents' turn events, timed from the task's first event; an event that does
// not read refuses the call with its reading error.
[[nodiscard]] std::expected<std::optional<CallTrace>, UiError> task_trace_call(
    const orchestrate::TaskRecord& task, const std::vector<Json>& events, std::string_view call);

}  // namespace qiv::ui

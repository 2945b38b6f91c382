// ToolCallRecord: one entry of a task's tool-call log (`tool_calls` of a task
// record), and the three changes the orchestrator makes to that log as a
// task's turn reports its calls.
//
// Form: all seven keys always written, `ok` and `duration_ms` as null when
// none. Read from an object (id and action required; summary and invocation
// default to "", reused to false, ok and duration_ms to none) or an array
// whose first three elements (id, action, ok) must be there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

struct ToolCallRecord {
  std::string id;  // the call's identifier as the turn reported it; empty for a reuse entry
  std::string action;
  std::optional<bool> ok;  // none while the result is outstanding
  std::string summary;
  std::string invocation;
  std::optional<std::int64_t> duration_ms;
  bool reused = false;  // an earlier result served again instead of a call

  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

// A task keeps its newest 50 tool calls.
inline constexpr std::size_t kToolCallLogLimit = 50;
// Summaries are trimmed and cut to 300 characters (and "…").
inline constexpr std::size_t kToolCallSummaryChars = 300;

// A call was made: appends {id, action, ok none, "", "", none, reused false},
// then drops the oldest entries beyond the newest 50.
void tool_call_started(std::vector<ToolCallRecord>& log, std::string id, std::string action);

// Its result came: updates the newest entry with that id (ok, the trimmed and
// cut summary, invocation, duration). False, and nothing changed, when no
// entry has the id.
bool tool_call_finished(std::vector<ToolCallRecord>& log, std::string_view id, bool ok, std::string_view summary,
                        std::string invocation, std::optional<std::int64_t> duration_ms);

// An earlier result served again: appends {id "", action, ok true, the trimmed
// and cut text, "", none, reused true}, then cuts the log to its 50 newest
// entries as a started call does, so the log never holds more than 50.
void tool_call_reused(std::vector<ToolCallRecord>& log, std::string action, std::string_view reused_text);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ToolCallRecord> {
  using T = qiv::orchestrate::ToolCallRecord;
  static constexpr std::string_view name = "ToolCallRecord";
  static constexpr auto fields = Table{required("id", &T::id),
                                       required("action", &T::action),
                                       optional("ok", &T::ok, always),
                                       defaulted("summary", &T::summary, always),
                                       defaulted("invocation", &T::invocation, always),
                                       defaulted("duration_ms", &T::duration_ms, always),
                                       defaulted("reused", &T::reused, always)};
};

// Compiled once, in tool_call.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ToolCallRecord);

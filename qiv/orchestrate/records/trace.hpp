// Turn traces and meta-call counts:
//
//   Trace        the summary of one agent turn that the person inspects: what
//                started it, how it ran and ended, what it cost, what went
//                into each model request, its timeline and its tool calls.
//                Fourteen keys, all always written ("error" as null when
//                none, empty lists as []); read from an object or an array of
//                14 elements.
//   TraceEntry   one line of a turn's timeline: {"at_ms","step","kind","text",
//                "detail","call","tone"}; "detail" and "call" left out when
//                none (five to seven keys).
//   CallView     one tool call of a turn, in the order of its tool_call event:
//                fifteen keys at most; "summary", "error", "duration_ms",
//                "invocation", "approval", "context_tokens" and
//                "left_window_at" left out when none, so a call with only
//                its required fields has eight keys.
//   ApprovalView the approval a tool call went through: {"class","decision",
//                "remembered"}.
//   MetaCalls    {"calls"}: the internal calls one automation execution has
//                made so far, kept as a store record of kind
//                "automation_meta_calls" whose id is the execution's id.
//
//   Json value = rec::write_value(trace);
//   auto back = rec::read<Trace>(value);
//   auto calls = QIV_TRY(meta_calls_in_transaction(tx, execution));   // 0 when none stored
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/approval.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {

// What one line of a trace reports.
enum class EntryKind : std::uint8_t {
  classified,
  plan,
  step,
  context,
  model_call,
  text,
  tool_call,
  tool_result,
  reused,
  retrieval,
  approval_asked,
  approval,
  refused,
  capability,
  state,
  note,
  present,
  self_check,
  steered,
  retry,
  stall,
  rules,
  cancelled,
  answer,
};

// How a line is shown.
enum class Tone : std::uint8_t { normal, muted, accent, success, warning, error };

enum class CallStatus : std::uint8_t { running, ok, failed, denied, refused, reused, not_run };

struct TraceEntry {
  std::uint64_t at_ms = 0;  // from the turn's start
  std::uint64_t step = 0;
  EntryKind kind = EntryKind::note;
  std::string text;
  std::optional<std::string> detail;  // the longer second line
  std::optional<std::uint64_t> call;  // the `n` of the tool call the line belongs to
  Tone tone = Tone::normal;
};

struct ApprovalView {
  std::string class_;  // the action's approval class
  ApprovalDecision decision = ApprovalDecision::allow_once;
  bool remembered = false;  // reached without asking the person
};

struct CallView {
  std::uint64_t n = 0;  // 1 for the turn's first tool call
  std::string id;
  std::string action;
  Json input;
  std::uint64_t step = 0;
  std::uint64_t at_ms = 0;
  CallStatus status = CallStatus::running;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> invocation;
  std::optional<ApprovalView> approval;
  std::optional<std::uint32_t> context_tokens;  // tokens the result added to the context
  std::uint32_t seen_by_requests = 0;           // later model requests that still carried the result
  std::optional<std::uint64_t> left_window_at;  // the step whose request first left it out
};

struct Trace {
  std::string input;
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  std::optional<std::string> error;
  bool live = false;
  std::uint64_t steps = 0;
  std::uint32_t model_calls = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  bool measured = false;  // the token counts were reported by the provider, not estimated
  std::vector<runtime::ContextReport> requests;
  std::vector<TraceEntry> entries;
  std::vector<CallView> calls;
};

inline constexpr std::string_view kMetaCallsKind = "automation_meta_calls";

struct MetaCalls {
  std::uint64_t calls = 0;
};

// The count of the execution within the open transaction's project: 0 when
// no record is stored. Store failures (another project's record included)
// are Store errors, a record that does not read a Json error.
[[nodiscard]] std::expected<std::uint64_t, OrchError> meta_calls_in_transaction(store::StoreTxn& tx,
                                                                               std::string_view execution);

// Writes the count of the execution, scope the transaction's project.
[[nodiscard]] std::expected<void, OrchError> meta_calls_put_in_transaction(store::StoreTxn& tx,
                                                                         std::string_view execution,
                                                                         MetaCalls count);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::EntryKind> {
  static constexpr std::string_view names[] = {
      "classified", "plan",       "step",       "context",  "model_call", "text",
      "tool_call",  "tool_result", "reused",    "retrieval", "approval_asked", "approval",
      "refused",    "capability", "state",      "note",     "present",    "self_check",
      "steered",    "retry",      "stall",      "rules",    "cancelled",  "answer"};
};

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::Tone> {
  static constexpr std::string_view names[] = {"normal", "muted", "accent", "success", "warning", "error"};
};

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::CallStatus> {
  static constexpr std::string_view names[] = {"running", "ok", "failed", "denied", "refused", "reused", "not_run"};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::TraceEntry> {
  using T = qiv::orchestrate::TraceEntry;
  static constexpr std::string_view name = "TraceEntry";
  static constexpr auto fields =
      Table{required("at_ms", &T::at_ms),  required("step", &T::step),
            required("kind", &T::kind),    required("text", &T::text),
            defaulted("detail", &T::detail, omit_none), defaulted("call", &T::call, omit_none),
            // Always written; a line another runtime sends without it is plain.
            defaulted("tone", &T::tone, always)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::ApprovalView> {
  using T = qiv::orchestrate::ApprovalView;
  static constexpr std::string_view name = "ApprovalView";
  static constexpr auto fields = Table{required("class", &T::class_), required("decision", &T::decision),
                                       required("remembered", &T::remembered)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::CallView> {
  using T = qiv::orchestrate::CallView;
  static constexpr std::string_view name = "CallView";
  static constexpr auto fields = Table{required("n", &T::n),
                                       required("id", &T::id),
                                       required("action", &T::action),
                                       required("input", &T::input),
                                       required("step", &T::step),
                                       required("at_ms", &T::at_ms),
                                       required("status", &T::status),
                                       defaulted("summary", &T::summary, omit_none),
                                       defaulted("error", &T::error, omit_none),
                                       defaulted("duration_ms", &T::duration_ms, omit_none),
                                       defaulted("invocation", &T::invocation, omit_none),
                                       defaulted("approval", &T::approval, omit_none),
                                       defaulted("context_tokens", &T::context_tokens, omit_none),
                                       required("seen_by_requests", &T::seen_by_requests),
                                       defaulted("left_window_at", &T::left_window_at, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::Trace> {
  using T = qiv::orchestrate::Trace;
  static constexpr std::string_view name = "Trace";
  static constexpr auto fields = Table{required("input", &T::input),
                                       required("elapsed_ms", &T::elapsed_ms),
                                       required("cancelled", &T::cancelled),
                                       optional("error", &T::error, always),
                                       required("live", &T::live),
                                       required("steps", &T::steps),
                                       required("model_calls", &T::model_calls),
                                       required("prompt_tokens", &T::prompt_tokens),
                                       required("completion_tokens", &T::completion_tokens),
                                       required("cached_tokens", &T::cached_tokens),
                                       required("measured", &T::measured),
                                       required("requests", &T::requests),
                                       required("entries", &T::entries),
                                       required("calls", &T::calls)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::MetaCalls> {
  static constexpr std::string_view name = "MetaCalls";
  static constexpr auto fields = Table{required("calls", &qiv::orchestrate::MetaCalls::calls)};
};

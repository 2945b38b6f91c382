// The stored record of one chat turn and the lines of its trace view.
//
//   TurnRecord  {"input","events","elapsed_ms","cancelled","error","live"}:
//               all six keys always written, "error" as null when the turn
//               did not fail. `live` marks a record saved while the turn
//               still runs.
//   Timed       {"at_ms","event"}: one harness event and its time since the
//               turn began (monotonic milliseconds, stamped when added).
//   TraceEntry  one line of the trace view (its enumerations EntryKind and
//               Tone); the orchestrator's records define it once, for chats
//               and task runs alike.
//
//   TurnRecord record{.input = "hi"};
//   record.add({.at_ms = 12, .event = event::Step{1}});   // elapsed_ms becomes 12
//   record.add({.at_ms = 14, .event = event::TextDelta{"Hel"}});
//   record.add({.at_ms = 15, .event = event::TextDelta{"lo"}});   // one item, "Hello" at 14
//   Json value = rec::write_value(record);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/runtime/events/harness_event.hpp"

namespace qiv::interact {

using orchestrate::EntryKind;
using orchestrate::TraceEntry;
using orchestrate::Tone;

struct Timed {
  std::uint64_t at_ms = 0;
  runtime::HarnessEvent event;
};

struct TurnRecord {
  std::string input;
  std::vector<Timed> events;
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  std::optional<std::string> error;
  bool live = false;

  // Adds the event as append_turn_event does; the record's running time is
  // the time of its last event, so a record saved mid-turn says how far the
  // turn had got.
  void add(Timed timed);
};

// Adds one event of a turn as it arrives. Streamed text is merged so that a
// long answer is one item and not one per piece: a text delta right after
// another is appended to it (which keeps its moment), and a withdrawal first
// cuts its text from the end of the delta before it, dropping that delta when
// nothing is left, and is then added itself.
void append_turn_event(std::vector<Timed>& events, Timed timed);

// Adds a finished turn to a session's usage totals as the chat keeps them in
// memory, so that they outlast the few turn records it keeps: the turn's
// model calls (their tokens, the largest prompt), its tool calls and the
// repeats answered from an earlier result, and its time. The totals stay
// measured while every model call reported its tokens.
void add_turn_usage(SessionUsage& usage, const TurnRecord& turn);

}  // namespace qiv::interact

template <>
struct qiv::rec::Form<qiv::interact::Timed> {
  using T = qiv::interact::Timed;
  static constexpr std::string_view name = "Timed";
  static constexpr auto fields = Table{required("at_ms", &T::at_ms), required("event", &T::event)};
};

template <>
struct qiv::rec::Form<qiv::interact::TurnRecord> {
  using T = qiv::interact::TurnRecord;
  static constexpr std::string_view name = "TurnRecord";
  static constexpr auto fields =
      Table{required("input", &T::input),         required("events", &T::events),
            required("elapsed_ms", &T::elapsed_ms), required("cancelled", &T::cancelled),
            optional("error", &T::error, always),  required("live", &T::live)};
};

// Compiled once, in turn_record.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::interact::TurnRecord);

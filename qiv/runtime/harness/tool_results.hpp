// The tool-run step: runs a batch of planned calls (parallel_runs.hpp) and
// presents every outcome to the rest of the turn, one by one in call order,
// whatever order the calls finished in.
//
//   ToolRunContext cx{&engine, project, signals, setup.main_model, &distill, &events};
//   auto ended = run_planned_calls(cx, planned /* taken, left empty */, metrics, books, conversation, stop);
//   if (!ended) ... the turn fails with the error (an engine or store failure)
//   else if (*ended == ToolRunEnd::cancelled) ... the turn was stopped during the run; the invocations
//                                                its calls left are still booked
//
// For each outcome: the turn's bookkeeping (failure tallies per call digest,
// observation and change marks, invocation ids, produced files), an evidence
// card distilled and stored, an INFO log "tool call failed" for a call that
// did not end ok, a `tool_result` event, and one tool message appended to
// the conversation: the card's text, with the call's pictures when the
// turn's strong model accepts pictures (otherwise a sentence saying one was
// taken). A failed or denied action is an outcome like any other; only an
// engine error for a call, or a card the store cannot keep, ends the step
// with an error, after the outcomes before it were presented.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/model/client.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/evidence.hpp"
#include "qiv/runtime/harness/parallel_runs.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/waits.hpp"

namespace qiv::runtime::harness {

// What the turn keeps about its tool calls; the turn loop reads it for its
// nudges and its refusals of repeated calls.
struct ToolBookkeeping {
  std::vector<std::string> invocation_ids;                 // every outcome's invocation, in call order
  std::uint32_t retry_failures = 0;                        // failed calls that repeated an earlier failure
  std::map<std::string, std::uint32_t> failures_by_digest;  // failures of calls that change nothing
  Timestamp last_change_at = Timestamp::now();              // a state-changing call came back
  std::vector<std::string> produced_files;
  std::optional<std::uint32_t> last_observation;       // highest sequence of a successful observing call
  std::optional<std::uint32_t> last_checkable_change;  // highest sequence of a successful checkable change
  std::uint32_t checkable_changes = 0;
  // Calls that did not do their work, in call order, each under its call
  // digest: refused, declined, failed, or left out of the plan reply. One is
  // taken back when the same call later ends ok.
  std::vector<std::pair<std::string, UndoneCall>> undone;
  // The short reply a reply hook gave for a call that ended ok: the turn
  // ends with it.
  std::optional<std::string> short_reply;
};

// Keeps a call under `key` that did not do its work: "`<action>` <what>".
void books_note_undone(ToolBookkeeping& books, std::string key, std::string_view action, std::string_view what);

// The undone calls as the turn's outcome carries them.
std::vector<UndoneCall> books_undone_calls(const ToolBookkeeping& books);

struct ToolRunContext {
  const Engine* engine = nullptr;
  std::string project;
  TurnSignals signals;
  model::SharedClient strong_client;  // asked whether it accepts pictures
  const DistillConfig* distill = nullptr;  // none: the defaults
  const EventSink* events = nullptr;       // none: events are dropped
  const std::vector<ReplyHook>* reply_hooks = nullptr;  // asked in order; the first reply is kept
};

enum class ToolRunEnd { done, cancelled };

inline constexpr std::string_view kPictureNotSent = "\n(a picture was taken, but this model is not sent pictures)";

// Takes the batch over (leaves `calls` empty).
[[nodiscard]] std::expected<ToolRunEnd, RuntimeError> run_planned_calls(const ToolRunContext& context,
                                                          std::vector<PlannedCall>& calls, Metrics& metrics,
                                                          ToolBookkeeping& books,
                                                          std::vector<ChatMessage>& conversation,
                                                          std::stop_token stop = {});

// Milliseconds from created_at to finished_at; none without finished_at.
std::optional<std::int64_t> invocation_duration_ms(const Invocation& invocation);

}  // namespace qiv::runtime::harness

// One agent turn, from its input to a recorded outcome: the one entry by
// which a General conversation, an automation-run step and a task run an
// agent. They differ only in the setup they build and the sink they hand in
// (a conversation's sink publishes to the host, a task's writes to the
// orchestrator's log, an automation run's discards every event).
//
//   HarnessSetup setup = HarnessSetup::make(aux, main).with_cancel_handle(scope);
//   std::optional<TurnResult> r = run_turn(sink, "Summarise report.md", setup, engine, prompts,
//                                          project_id, services, thread_stop);
//   if (!r) ...                       // dropped: nothing further was stored or emitted
//   else if (!*r) r->error() ...      // the turn failed (events already emitted stay)
//   else if ((*r)->stopped) ...       // cancelled or interrupted: not an error
//   else (*r)->answer ...
//
// The turn repeats steps until an answer is accepted and closed, it is
// stopped, or it fails. Each step builds its request (context message,
// folded earlier rounds, working state; the meta-tools and loaded actions
// as tools), asks the model, and either passes the reply's tool calls
// through the gate, the person's approval and the action engine, or checks
// the reply as the answer. Limits: the setup's max_steps; two repairs of
// unusable replies in a row and four per turn; a nudge after three steps
// without new evidence and a forced answer after five; three closing
// attempts. An answered turn stores a finding note, the research state and
// the project's checkpoint.
//
// Blocking, on the caller's thread (one thread per running turn; the runs
// of a tool batch get threads of their own). Every wait (model call and its
// back-off, plan call, approval, a batch of tool runs) ends first when the
// setup's cancel or interrupt handle fires: the turn then returns an
// outcome with `stopped` set. When `drop` is requested the turn is
// abandoned where it stands: run_turn returns none at once and nothing
// further is stored or emitted; a tool run still going owns its data and
// ends by itself. The sink is called inline, in order, with each event by
// value; it must return promptly.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/turn_services.hpp"
#include "qiv/runtime/harness/turn_setup_record.hpp"

namespace qiv::runtime::harness {

struct TurnOutcome {
  std::string answer;                // empty when stopped
  std::vector<std::string> cited;    // invocation ids the tool calls gathered
  ResearchState research;            // as it stood at the end
  std::vector<std::string> steered;  // messages the person added while the turn ran
  // The actions the model called that the turn does not have, in call
  // order: each was answered as unknown and ran nowhere.
  std::vector<std::string> unknown_calls;
  // The calls that did not do their work, in call order: refused by the
  // authority, declined, failed (and not since run ok), or asked for in the
  // reply to the plan call, where no tools are offered.
  std::vector<UndoneCall> undone_calls;
  Metrics metrics;                   // clock stopped, elapsed_ms set
  std::uint64_t steps = 0;
  bool trivial = false;
  bool stopped = false;
  bool interrupted = false;  // the stop came from the interrupt handle alone
  bool forced = false;       // the answer came from the final phase (step limit or stall)
};

using TurnResult = std::expected<TurnOutcome, RuntimeError>;

std::optional<TurnResult> run_turn(EventSink sink, std::string_view input, const HarnessSetup& setup,
                                   std::shared_ptr<Engine> engine, const PromptSet& prompts, std::string_view project,
                                   const TurnServices& services, std::stop_token drop = {});

// The measure of the request the turn's first step would send, assembled
// as run_turn assembles it (equal to that step's `context` event when no
// plan reply adds steps first), without calling a model, writing anything
// or emitting an event.
[[nodiscard]] std::expected<ContextReport, RuntimeError> first_request_report(
    std::string_view input, const HarnessSetup& setup, std::shared_ptr<Engine> engine, const PromptSet& prompts,
    std::string_view project, const TurnServices& services);

// The sink of a turn whose events nobody watches (an automation-run step).
EventSink discarding_sink();

}  // namespace qiv::runtime::harness

// Running one step's tool calls side by side, results in call order.
//
// The turn loop queues the model's tool calls (those that are not
// meta-tools) as PlannedCalls and hands a batch to the tool-run step
// (tool_results.hpp), which first runs it here:
//
//   auto ran = run_planned_batch(engine, project, batch, signals, stop);
//   if (auto* results = std::get_if<std::vector<RunResult>>(&ran)) ...  // one per call, in call order
//   else if (std::holds_alternative<RunsCancelled>(ran)) ...           // the turn was stopped
//   else std::get<RuntimeError>(ran) ...  // stopping the scope's registered work failed
//
// Each call runs on a thread of its own through Engine::execute (or
// execute_decided when the loop attached the invocation the person
// reviewed), at most four in flight; a result that finished before an
// earlier call's counts against the four until it is delivered, so a slow
// first call holds back the fifth.
//
// Stopping: a batch with a state-changing call is cut short by the cancel
// signal only (an interrupt lets changes run to their end); any other batch
// by either signal. The caller's `stop` always cuts it short. When cut short,
// the running calls are told to stop and are waited for (the engine returns
// at once and marks their rows failed), every result is discarded but for
// the ids of the invocations the calls left (a call that ended just before
// the stop may have done what the turn must still own up to), and the cancel
// signal's scope, when there is one, ends the work registered with it
// (running processes and the like): a failure of that ends the batch with an
// io error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/risk.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/waits.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime::harness {

// One tool call the loop queued.
struct PlannedCall {
  std::optional<Invocation> prepared;  // the reviewed invocation the person was asked about, handed to the engine
  Call call;                           // its input is the resolved (or prepared) one
  std::string key;                     // the call's digest
  std::uint32_t seq = 0;               // the loop's running call number
  bool pre_approved = false;           // the call is approved to change state (CallOptions::approved)
  bool retry = false;                  // an earlier call of the same digest failed
  bool counts_as_change = false;       // a change whose adapter can also observe
  bool counts_as_check = false;        // a call that looks at state
  RiskTier risk = RiskTier::read;
};

using RunResult = std::expected<Invocation, RuntimeError>;

struct RunsCancelled {
  std::vector<std::string> invocations;  // of the calls that left one, in call order
  friend bool operator==(const RunsCancelled&, const RunsCancelled&) = default;
};

using BatchOutcome = std::variant<std::vector<RunResult>, RunsCancelled, RuntimeError>;

BatchOutcome run_planned_batch(const Engine& engine, std::string_view project, const std::vector<PlannedCall>& batch,
                               const TurnSignals& signals, std::stop_token stop = {});

}  // namespace qiv::runtime::harness

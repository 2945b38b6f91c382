// Agent steps that General answers: one turn in the step's own conversation,
// on the model frozen for the step, under the run's authority (every call
// judged against the frozen grant and reserved as the run's effect) and its
// approval questions. A watcher beside the turn ends it once the run is
// cancelled, no longer live, or its authority refuses. The turn's result is
// kept with the run before its conversation gets it, so a step is never
// answered twice: a new driver after a stop finds the kept result and
// completes the step from it instead of asking again.
//
//   auto general = std::make_shared<GeneralStepTurns>(turn_config);
//   RunDriverServices services{.agent_steps = std::make_shared<TaskAgentSteps>(clock, poll, general)};
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/execution/turn_run.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/output.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/session/session.hpp"

namespace qiv::orchestrate {

class Orchestrator;
class ExecutionAuthority;

// A step's turn takes at most this many model rounds.
inline constexpr std::uint64_t kStepTurnMaxSteps = 16;
inline constexpr std::string_view kPartialStepResult =
    "the step stopped before completion; its partial result is retained";

// "<project>/automation/<run>/<step>": the name of the step's model lease.
std::string step_lease_key(std::string_view project, std::string_view run, std::string_view step);

// "<project>/<run>/<step>": the owner the runtime's turn tools (web,
// browser) keep a General step's turn under, released when the step ends.
std::string step_tool_owner(std::string_view project, std::string_view run, std::string_view step);

// The input of a General step's turn: the prompt, the bound text after a
// blank line, then one "art:<id> <name> (<kind>)" line per bound file.
std::string general_step_prompt(std::string_view prompt, const Output& bound);

// The step's turn marked begun (the step runs); "the execution was
// cancelled" once cancellation is asked. Emits `automation`.
[[nodiscard]] std::expected<void, OrchError> mark_step_turn_started(Orchestrator& orch, std::string_view run,
                                                                    std::size_t index);

// Keeps the step's turn result with the run, once (a second one is the
// store's insert error); a non-empty answer becomes the run's output text.
// Emits `automation`.
[[nodiscard]] std::expected<void, OrchError> record_turn_result(Orchestrator& orch, std::string_view run,
                                                                std::string_view work_key, const SavedResult& saved);

// The step's output: the answer, and every file the step's calls produced
// or its delegated tasks handed back (once each; a copy kept from before a
// change is not one).
[[nodiscard]] std::expected<Output, OrchError> agent_step_output(Orchestrator& orch, std::string_view scope,
                                                                 std::string_view work_key, std::string_view answer);

class GeneralStepTurns {
 public:
  // `config` gives the engine, prompts, turn services and step limit of the
  // turns; `poll` paces the watcher and the approval waits.
  // `routes_through_approvals` tells whether a model client sends every
  // action back through the host (empty: the client's own answer).
  explicit GeneralStepTurns(std::shared_ptr<const TaskTurnConfig> config,
                            std::chrono::milliseconds poll = std::chrono::milliseconds(100),
                            runtime::harness::PermissionCheck routes_through_approvals = {})
      : config_(std::move(config)), poll_(poll), routes_through_approvals_(std::move(routes_through_approvals)) {}

  // The General step of the run: its kept result when it has one, else one
  // new turn; its output, or why the step failed. `stop` is the runtime's.
  [[nodiscard]] std::expected<Output, OrchError> run_step(Orchestrator& orch, const Run& run, std::size_t index,
                                                          const Step& step, const Output& bound,
                                                          const FrozenSelection& selection, std::stop_token stop);

 private:
  [[nodiscard]] std::expected<Output, OrchError> run_agent_step(Orchestrator& orch, const Run& run,
                                                                std::size_t index, const FrozenSelection& selection,
                                                                runtime::session::OpenSession& conversation,
                                                                const std::string& input, std::stop_token stop);
  [[nodiscard]] std::expected<Output, OrchError> leased_turn(Orchestrator& orch, const Run& run, std::size_t index,
                                                             const FrozenSelection& selection,
                                                             const ModelBinding& lease,
                                                             runtime::session::OpenSession& conversation,
                                                             const std::string& input, std::stop_token stop);

  std::shared_ptr<const TaskTurnConfig> config_;
  std::chrono::milliseconds poll_;
  runtime::harness::PermissionCheck routes_through_approvals_;
};

}  // namespace qiv::orchestrate

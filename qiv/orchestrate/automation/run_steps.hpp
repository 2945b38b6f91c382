// What the step driver changes of a run and how it reads a step: each
// change is one guarded transaction that reads the run again, refuses unless
// this runtime still owns it, applies its change and writes the run back;
// the wrappers then emit `automation`. A refusal or failure stores nothing
// and emits nothing.
//
//   auto bound = QIV_TRY(resolve_bound_files(orch, run, index, step_action_inputs(def.action)));
//   QIV_TRY(complete_step(orch, run.id, index, bound));   // a result step
//   QIV_TRY(publish_step(orch, run.id, index));           // once per step, however often called
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/artifact.hpp"
#include "qiv/orchestrate/records/saved_result.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/output.hpp"

namespace qiv::store {
class Store;
class StoreTxn;
}

namespace qiv::orchestrate {

class Orchestrator;

inline constexpr std::string_view kTurnResultKind = "automation_turn_result";
inline constexpr std::string_view kPublicationKind = "automation_publication";
inline constexpr std::size_t kBoundTextLimit = 262'144;
inline constexpr std::size_t kBoundFileLimit = 128;

inline constexpr std::string_view kRunsLog = "qiv_orchestrate::orchestrator::runs";

// The run as last committed, read without a write transaction: what the
// driver's and the waiters' polls take, so that they never queue behind a
// writer. "the automation execution is unavailable" when gone or another
// project's.
[[nodiscard]] std::expected<Run, OrchError> poll_run(store::Store& store, std::string_view project,
                                                     std::string_view id);

// "<run>/<step>": names a step's retained result, publication and calls.
std::string step_work_key(std::string_view run, std::string_view step);

// The run as stored, owned by `token`: "the automation execution is
// unavailable" when gone, "another runtime owns this execution" when it has
// no owner or another one.
[[nodiscard]] std::expected<Run, OrchError> owned_run(store::StoreTxn& tx, std::string_view run,
                                                      std::string_view token);

// The first artifact of that id in the run's project, then in the scopes of
// the steps [0, end), in order; none when no scope holds it.
[[nodiscard]] std::expected<std::optional<Artifact>, OrchError> find_bound_artifact_txn(store::StoreTxn& tx,
                                                                                      const Run& run,
                                                                                      std::size_t end,
                                                                                      std::string_view id);

// The step's bindings as one text (non-empty parts joined by a blank line)
// and the files they name, each once; a file carries only its id until
// resolved.
[[nodiscard]] std::expected<Output, OrchError> render_step_input(const Run& run, std::size_t index,
                                                                 const std::vector<Binding>& bindings);

// Rendered, then every file looked up in the run's project and the scopes
// of the steps before this one, the first hit giving its name and kind.
[[nodiscard]] std::expected<Output, OrchError> resolve_bound_files(Orchestrator& orch, const Run& run,
                                                                   std::size_t index,
                                                                   const std::vector<Binding>& bindings);

// The step's output, which becomes the run's output too; the automation id.
[[nodiscard]] std::expected<std::string, OrchError> complete_step(Orchestrator& orch, std::string_view run,
                                                                  std::size_t index, const Output& output);
// Puts the question of an approval step (made once, from the bound input)
// on the step and indexes it; step and run wait for the answer.
[[nodiscard]] std::expected<std::string, OrchError> ask_step_approval(Orchestrator& orch, std::string_view run,
                                                                      std::size_t index, const Step& step,
                                                                      const Output& bound);
// Completes an answered approval step with the values the person saw;
// "the approved values changed" when they no longer give its digest.
[[nodiscard]] std::expected<std::string, OrchError> accept_approved_step(Orchestrator& orch, std::string_view run,
                                                                         std::size_t index, const Step& step);

// The step's retained turn result, when its turn finished.
[[nodiscard]] std::expected<std::optional<SavedResult>, OrchError> read_retained_step_result_txn(
    store::StoreTxn& tx, std::string_view work_key);

// Appends the completed step as one turn of the run's conversation (its
// output files copied into the run's project first) and marks it published;
// a step published before changes nothing. Emits nothing.
[[nodiscard]] std::expected<void, OrchError> publish_step(Orchestrator& orch, std::string_view run,
                                                          std::size_t index);

}  // namespace qiv::orchestrate

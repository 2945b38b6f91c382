// A start by hand as a small protocol the page can repeat after any lost
// answer: begin (the pending start recorded), run (the run admitted), then
// acknowledge (the receipt kept, the pending start cleared), or cancel at any
// point before the acknowledgement. A start never runs twice, never against
// a revision the person did not review, and is never lost.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "qiv/orchestrate/automation/authority.hpp"
#include "qiv/orchestrate/automation/start_checks.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The automation's pending start: this request, recorded, or the one already
// pending (which the page compares with its own).
[[nodiscard]] std::expected<ManualStart, OrchError> begin_manual_start(Orchestrator& orch, const ManualStart& request);

// Carries the pending start out: its authority derived and its run admitted,
// or the run an earlier call admitted.
[[nodiscard]] std::expected<Run, OrchError> start_manual_run(Orchestrator& orch, const AuthorityServices& services,
                                                             const ManualStart& request);

// Keeps the start as the automation's last one and clears it as pending.
[[nodiscard]] std::expected<StartReceipt, OrchError> acknowledge_manual_start(Orchestrator& orch,
                                                                             const ManualStart& request);

// Ends a start whose outcome the page does not know: its run, acknowledged,
// when it ran; none when it did not, and then it never will.
[[nodiscard]] std::expected<std::optional<Run>, OrchError> cancel_manual_start(Orchestrator& orch,
                                                                              const ManualStart& request);

// The definition, its revisions, last and pending start and webhook state.
[[nodiscard]] std::expected<AutomationSummary, OrchError> load_start_context(store::Store& store,
                                                                           std::string_view project,
                                                                           std::string_view automation);

// The stored definition of the automation; refused in `missing`'s words when
// there is none.
[[nodiscard]] std::expected<Definition, OrchError> stored_definition_or(store::StoreTxn& tx, std::string_view automation,
                                                                        std::string_view missing);

}  // namespace qiv::orchestrate

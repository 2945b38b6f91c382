// Automation runs as the store keeps them: one row of kind "automation_run"
// (kRunKind) per run, id the run's id, scope the orchestrator's project.
//
//   auto run = QIV_TRY(load_run(store, project, id));   // refused when there is none
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// The stored run; "the automation execution is unavailable" when none.
[[nodiscard]] std::expected<Run, OrchError> load_run(store::Store& store, std::string_view project,
                                                     std::string_view id);
[[nodiscard]] std::expected<std::optional<Run>, OrchError> load_run_if_any(store::Store& store,
                                                                           std::string_view project,
                                                                           std::string_view id);

}  // namespace qiv::orchestrate

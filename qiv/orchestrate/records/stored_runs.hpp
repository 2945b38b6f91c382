// Automation runs as the store keeps them: one row of kind "automation_run"
// (kRunKind) per run, id the run's id, scope the orchestrator's project.
//
//   auto run = QIV_TRY(load_run(store, project, id));   // refused when there is none
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

inline constexpr std::string_view kRunUnavailable = "the automation execution is unavailable";

// Pending, running or waiting for an approval: a run that may still go on.
constexpr bool run_phase_live(RunPhase phase) {
  return phase == RunPhase::pending || phase == RunPhase::running || phase == RunPhase::waiting_approval;
}

// The stored run; kRunUnavailable when none.
[[nodiscard]] std::expected<Run, OrchError> load_run(store::Store& store, std::string_view project,
                                                     std::string_view id);
[[nodiscard]] std::expected<std::optional<Run>, OrchError> load_run_if_any(store::Store& store,
                                                                           std::string_view project,
                                                                           std::string_view id);

// Stamps the run with `now_ms` and stores it over its record.
[[nodiscard]] std::expected<void, OrchError> automation_run_save(store::StoreTxn& tx, Run& run, std::uint64_t now_ms);

}  // namespace qiv::orchestrate

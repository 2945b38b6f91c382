// The orchestration graph of a project at one moment: its agents and tasks
// as nodes, the relations between them as edges, the model accounts'
// concurrency figures, the project's usage and its schedules.
//
//   Graph keys, in order: project, seq (absent when the store cannot say),
//   at_ms, agents (by name), tasks (by created_ms, then id), edges, accounts,
//   usage (the tasks' sum, measured false), schedules (by next_ms, none
//   first, then created_ms).
//
//   auto answer = orchestration_graph(orch, lanes.get());   // services.hpp; lanes may be null
//
// The lane table gives the accounts and each agent's lane ("<project>/<agent>");
// without one there are no accounts and no lanes.
#pragma once

#include <expected>
#include <string>

#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

inline constexpr std::size_t kGraphResultChars = 600;

// One model account's concurrency figures (six keys, seven with usage).
Json capacity_view(const model::CapacitySnapshot& capacity);

}  // namespace qiv::ui

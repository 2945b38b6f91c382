// The orchestration graph of a project at one moment: its agents and tasks
// as nodes, the relations between them as edges, the model accounts'
// concurrency figures, the project's usage and its schedules.
//
//   Graph keys, in order: project, seq (absent when the store cannot say),
//   at_ms, agents (by name), tasks (by created_ms, then id), edges, accounts,
//   usage (the tasks' sum, measured false), schedules (by next_ms, none
//   first, then created_ms).
//
//   auto answer = orchestration_graph(orch, lanes.get());   // lanes may be null
//
// The lane table gives the accounts and each agent's lane ("<project>/<agent>");
// without one there are no accounts and no lanes. Beside the graph, each
// agent's `doing` label in node order: "Waiting for your answer: <action>",
// "Paused", "Waiting for <what>", its step's activity line or its task's
// objective (80 characters); none when it is at nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qiv/interact/limits.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/core/json.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::interact {

// One model account's concurrency figures (six keys, seven with usage).
Json capacity_view(const model::CapacitySnapshot& capacity);

// The orchestration graph and, paired in order with its agent nodes, each
// agent's doing label; none where the agent is at nothing.
struct GraphAnswer {
  Json graph;
  std::vector<std::optional<std::string>> doing;
};

[[nodiscard]] std::expected<GraphAnswer, std::string> orchestration_graph(orchestrate::Orchestrator& orch,
                                                                          model::LaneTable* lanes);

}  // namespace qiv::interact

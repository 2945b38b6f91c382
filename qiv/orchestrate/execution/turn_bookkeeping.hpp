// What a task's turn leaves in the records: the artifacts its calls
// produced, the steering messages it did not take, and the project's calls
// since the task started that no task recorded (the Orchestrator members are
// in qiv/orchestrate/state/orchestrator.hpp, their bodies in
// turn_bookkeeping.cpp).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"

namespace qiv::orchestrate {

// A snapshot a change took of the state before it: its meta has "before"
// set to true. Not a result of the work.
bool is_before_snapshot(const Artifact& artifact);

// The invocations created at or after `cutoff_ms` whose ids are not `known`,
// in their order; one dated before the Unix epoch is dropped.
std::vector<Invocation> invocations_since(std::vector<Invocation> invocations, std::uint64_t cutoff_ms,
                                          const std::set<std::string, std::less<>>& known);

}  // namespace qiv::orchestrate

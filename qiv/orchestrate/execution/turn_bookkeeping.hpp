// What a task's turn leaves in the records: the artifacts its calls
// produced, the steering messages it did not take, and the project's calls
// since the task started that no task recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/store/error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// A snapshot a change took of the state before it: its meta has "before"
// set to true. Not a result of the work.
bool is_before_snapshot(const Artifact& artifact);

// The invocations created at or after `cutoff_ms` whose ids are not `known`,
// in their order; one dated before the Unix epoch is dropped.
std::vector<Invocation> invocations_since(std::vector<Invocation> invocations, std::uint64_t cutoff_ms,
                                          const std::set<std::string, std::less<>>& known);

// Adds to the task's outputs the artifacts in `scope` that the calls of its
// tool-call records produced (not snapshots taken before a change, none
// twice) and announces each with artifact_produced. Calls or artifacts that
// cannot be read are skipped.
void record_produced_artifacts(Orchestrator& orch, std::string_view task, std::string_view agent,
                               std::string_view scope);
// The calls in `scope` made since the task first started that no task
// recorded among its tool calls; none for an unknown task or one never
// started. A listing that fails is the store's error: a resumed turn told of
// none would make them again.
[[nodiscard]] std::expected<std::vector<Invocation>, store::StoreError> unrecorded_invocations(Orchestrator& orch,
                                                                                             std::string_view id,
                                                                                             std::string_view scope);

}  // namespace qiv::orchestrate

/*
 * Matches the invocation records in the store against the tool calls noted on tasks, in both
 * directions. One path starts from a task's tool calls, reads each invocation and then its
 * artifacts, and ends in the task's outputs plus one event per new artifact. The other gathers the
 * invocation ids noted on the visited tasks and filters the store's listing down to those left
 * out. The first path skips what it cannot read, while the second hands a failed listing back to
 * its caller.
 */
#include "qiv/orchestrate/execution/turn_bookkeeping.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/records/invocation.hpp"
#include "qiv/orchestrate/records/artifact_ref.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/visits.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {

bool is_before_snapshot(const Artifact& artifact) {
  const auto& meta = artifact.meta;
  if (!meta.is_object()) return false;
  auto it = meta.find("before");
  // Only a real boolean counts: a "before" holding the string "true" or the number 1 leaves the
  // artifact an ordinary result.
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

std::vector<Invocation> invocations_since(std::vector<Invocation> invocations, std::uint64_t cutoff_ms,
                                          const std::set<std::string, std::less<>>& known) {
  std::erase_if(invocations, [&](const Invocation& call) {
    const auto created = call.created_at.unix_millis();
    // The sign test has to come before the cast: -1 would turn into 18446744073709551615 and pass
    // any cutoff.
    return created < 0 || static_cast<std::uint64_t>(created) < cutoff_ms || known.contains(call.id);
  });
  return invocations;
}

void record_produced_artifacts(Orchestrator& orch, std::string_view task, std::string_view agent,
                               std::string_view scope) {
  std::vector<std::string> invocations;
  std::set<std::string, std::less<>> known;
  {
    const auto record = orch.tasks().get(task);
    if (!record) return;
    for (const auto& call : record->tool_calls) {
      if (!call.invocation.empty()) invocations.push_back(call.invocation);
    }
    for (const auto& output : record->outputs) known.insert(output.id);
  }
  std::vector<ArtifactRef> produced;
  for (const auto& id : invocations) {
    auto call = store::store_invocation_get(orch.store(), scope, id);
    if (!call || !*call) continue;
    for (const auto& artifact_id : (*call)->produced) {
      // The insert covers two cases at once: an artifact already among the outputs, and one listed
      // by two calls of this pass.
      if (!known.insert(artifact_id).second) continue;
      auto artifact = store::store_artifact_get(orch.store(), scope, artifact_id);
      if (!artifact || !*artifact || is_before_snapshot(**artifact)) continue;
      produced.push_back(artifact_ref_of(**artifact));
    }
  }
  if (produced.empty()) return;
  // Outputs another call added meanwhile are not checked again.
  orch.tasks().change(task, [&](TaskRecord& record) {
    record.outputs.insert(record.outputs.end(), produced.begin(), produced.end());
  });
  // The refs can be moved from here because the change above copied them into the outputs.
  // Announcing comes second, so the outputs are changed before a listener hears of the artifact.
  for (auto& ref : produced) {
    orch.events().emit(ev::ArtifactProduced{std::string(task), std::string(agent), std::move(ref)});
  }
}

std::expected<std::vector<Invocation>, store::StoreError> unrecorded_invocations(Orchestrator& orch, std::string_view id,
                                                                                std::string_view scope) {
  std::set<std::string, std::less<>> recorded;
  std::optional<std::uint64_t> started_ms;
  bool listed_task = false;
  visit_tasks(orch, [&](const TaskRecord& task) {
    // Ids are taken from every visited task, not just the one asked about: the listing covers the
    // whole scope, so a call noted on another task would otherwise look unrecorded.
    for (const auto& call : task.tool_calls) {
      if (!call.invocation.empty()) recorded.insert(call.invocation);
    }
    if (task.id == id) {
      listed_task = true;
      started_ms = task.started_ms;
    }
  });
  if (!listed_task || !started_ms) return std::vector<Invocation>{};
  auto listed = QIV_TRY(store::store_invocation_list(orch.store(), scope));
  return invocations_since(std::move(listed), *started_ms, recorded);
}

}  // namespace qiv::orchestrate

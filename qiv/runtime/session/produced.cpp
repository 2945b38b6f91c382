/*
 * Lists a conversation's results in one read-only pass. The conversation's record names the
 * project, project and work prefix select the calls, and each artifact id a call names is loaded
 * and filtered. Results keep the order in which the store returns the calls. A store error at any
 * step fails the whole listing, while an artifact that does not pass the filters is just left out.
 */
#include "qiv/runtime/session/produced.hpp"

#include <set>
#include <variant>

#include "qiv/core/records/artifact.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::runtime::session {
namespace {

// get_if gives null for any other kind of provenance, so such an artifact belongs to no call.
bool produced_by(const Artifact& artifact, std::string_view invocation) {
  const auto* produced = std::get_if<provenance::Produced>(&artifact.provenance);
  return produced && produced->invocation == invocation;
}

}  // namespace

std::string produced_result_path(std::string_view conversation_id, std::string_view artifact_id) {
  return "/client/v1/chats/" + std::string(conversation_id) + "/results/" + std::string(artifact_id);
}

// Only a JSON boolean true counts. A missing key, a string "true" or a meta that is no object all
// give false, and the value is read only once its type is known.
bool artifact_kept_before_change(const Artifact& artifact) {
  if (!artifact.meta.is_object()) return false;
  const auto before = artifact.meta.find("before");
  return before != artifact.meta.end() && before->is_boolean() && before->get<bool>();
}

std::expected<std::vector<ProducedResult>, RuntimeError> session_produced_results(store::Store& store,
                                                                                  std::string_view conversation_id) {
  using store::lift_store;
  const auto record = QIV_TRY(lift_store(store::store_session_get(store, conversation_id)));
  // contains() has to come before the index, because the record is const and indexing cannot add a
  // missing key. The pointer refers into `record`, which lives until the function returns.
  const Json* project_field = record && record->is_object() && record->contains("project") ? &(*record)["project"]
                                                                                            : nullptr;
  if (!project_field || !project_field->is_string() || project_field->get<std::string>().empty())
    return std::unexpected(RuntimeError::not_allowed(""));
  const std::string project_id = project_field->get<std::string>();
  const auto project = QIV_TRY(lift_store(store::store_project_get(store, project_id)));
  const std::string label = project ? project->name : "QIV";
  // The closing slash ends the id: without it the prefix for c1 would also match "session:c10/0".
  const std::string work_prefix = "session:" + std::string(conversation_id) + "/";
  const auto calls = QIV_TRY(
      lift_store(store::store_invocations_with_products(store, project_id, work_prefix, kProducedResultsMax)));

  std::vector<ProducedResult> results;
  std::set<std::string, std::less<>> seen;
  for (const auto& call : calls) {
    for (const auto& id : call.produced) {
      if (seen.contains(id)) continue;
      const auto artifact = QIV_TRY(lift_store(store::store_artifact_get(store, project_id, id)));
      if (!artifact || artifact_kept_before_change(*artifact) || !produced_by(*artifact, call.id)) continue;
      // Only a listed artifact counts as seen: a newer call naming another
      // call's artifact must not hide it from its own producer.
      seen.insert(id);
      results.push_back({artifact->id, artifact->name, artifact_kind_text(artifact->kind),
                         format_rfc3339(artifact->created_at).value_or(""), label,
                         produced_result_path(conversation_id, artifact->id),
                         artifact->size});
      // The query limits calls, not artifacts, so results need this check too: 50 calls with two
      // artifacts each would otherwise give 100.
      if (results.size() == kProducedResultsMax) return results;
    }
  }
  return results;
}

}  // namespace qiv::runtime::session

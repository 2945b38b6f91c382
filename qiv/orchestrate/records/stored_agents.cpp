/*
 * Reads a project's stored agents into a map by name, then erases those whose scope lies outside
 * the project. A store or read failure at either step returns an error, never a shortened list.
 */
#include "qiv/orchestrate/records/stored_agents.hpp"

#include <utility>

#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

std::expected<std::map<std::string, AgentRecord>, OrchError> project_agents_load(store::Store& store,
                                                                                 std::string_view project) {
  auto values = store::store_record_list(store, kAgentRecordKind, project);
  if (!values) return std::unexpected(orch_store_error(std::move(values).error()));
  auto by_name = read_agents_by_name(*values);
  if (!by_name) return std::unexpected(orch_json_error(std::move(by_name.error().message)));

  // Agents of one project share few contexts; each is looked up once.
  std::map<std::string, bool, std::less<>> belongs;
  for (auto it = by_name->begin(); it != by_name->end();) {
    const std::string& scope = it->second.scope;
    auto known = belongs.find(scope);
    // Both answers are kept, so a scope that does not belong is not looked up again either.
    if (known == belongs.end()) {
      bool ours = scope == project;
      if (!ours) {
        auto context = store::store_project_get(store, scope);
        if (!context) return std::unexpected(orch_store_error(std::move(context).error()));
        // A scope that names no project gives an empty result, not an error, and so counts as
        // foreign.
        ours = *context && (*context)->parent == project;
      }
      known = belongs.emplace(scope, ours).first;
    }
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = known->second ? std::next(it) : by_name->erase(it);
  }
  return std::move(*by_name);
}

}  // namespace qiv::orchestrate

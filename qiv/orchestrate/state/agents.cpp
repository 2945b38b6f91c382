/*
 * Hands out copies of agent records and changes one record at a time, touching the shared agent
 * map only under the state lock. A stored change takes two steps: the entry is changed and copied
 * under the lock, then the copy is persisted once the lock is gone. The in-memory changes stop
 * after the first step and return nothing. An unknown name leaves the map as it was.
 */
#include "qiv/orchestrate/state/agents.hpp"

#include <algorithm>

#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"

namespace qiv::orchestrate {

std::optional<AgentRecord> OrchAgents::get(std::string_view name) const {
  auto s = orch_.state();
  auto it = s->agents.find(name);
  if (it == s->agents.end()) return std::nullopt;
  return it->second.record;
}

std::vector<AgentRecord> OrchAgents::list() const {
  std::vector<AgentRecord> out;
  {
    auto s = orch_.state();
    for (const auto& [name, entry] : s->agents) out.push_back(entry.record);
  }
  std::ranges::stable_sort(out, [](const AgentRecord& a, const AgentRecord& b) {
    return a.created_ms != b.created_ms ? a.created_ms < b.created_ms : a.name < b.name;
  });
  return out;
}

std::optional<AgentRecord> OrchAgents::change(std::string_view name, const std::function<void(AgentRecord&)>& change) {
  // The temporary from state() holds the lock to the end of this statement and no longer, so the
  // persist below runs without it.
  auto copy = change_entry(orch_.state()->agents, name, change);
  if (!copy) return std::nullopt;
  orch_.agents().persist(*copy);
  return std::move(copy->record);
}

std::optional<AgentRecord> OrchAgents::change_if(std::string_view name, const std::function<bool(AgentRecord&)>& change) {
  auto copy = change_entry_if(orch_.state()->agents, name, change);
  if (!copy) return std::nullopt;
  orch_.agents().persist(*copy);
  return std::move(copy->record);
}

void OrchAgents::change_in_memory(std::string_view name, const std::function<void(AgentRecord&)>& change) {
  auto s = orch_.state();
  if (auto it = s->agents.find(name); it != s->agents.end()) change(it->second.record);
}

void OrchAgents::set_current_call(std::string_view name, CurrentCall call) {
  auto s = orch_.state();
  if (auto it = s->agents.find(name); it != s->agents.end()) it->second.current_call = std::move(call);
}

OrchAgents Orchestrator::agents() { return OrchAgents(*this); }

}  // namespace qiv::orchestrate

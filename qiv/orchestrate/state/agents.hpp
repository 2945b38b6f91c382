// The orchestrator's agents as one face: copies of agent records taken under
// the state lock, and changes of one record at a time that reach the store
// once the lock is released.
//
//   auto agent = orch.agents().get(name);             // a copy, or none
//   orch.agents().change(name, [](AgentRecord& a) { a.inbox.clear(); });
//
// A face is a small value over its orchestrator; take one where it is used
// and keep the orchestrator, not the face.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

class OrchAgents {
 public:
  explicit OrchAgents(Orchestrator& orch) : orch_(orch) {}

  // A copy of the agent by its exact name; none for an unknown name.
  std::optional<AgentRecord> get(std::string_view name) const;
  // Copies of every agent, terminated ones included, oldest created_ms
  // first, then by name.
  std::vector<AgentRecord> list() const;

  // Applies `change` to the agent's record under the state lock and persists
  // the result; nothing when there is no such agent. `change` sees only the
  // record and must not take the state lock.
  std::optional<AgentRecord> change(std::string_view name, const std::function<void(AgentRecord&)>& change);

 private:
  Orchestrator& orch_;
};

inline OrchAgents Orchestrator::agents() { return OrchAgents(*this); }

}  // namespace qiv::orchestrate

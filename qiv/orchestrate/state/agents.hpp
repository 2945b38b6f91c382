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
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/changes.hpp"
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
  // The agent's state; none for an unknown agent.
  std::optional<AgentState> state_of(std::string_view agent) const;
  // The agent's scope (empty when it has none); none for an unknown agent.
  std::optional<std::string> scope(std::string_view agent) const;

  // ---- Changes of one agent (each answers the changed copy, none for an unknown name) ----

  // Adds the task to the agent's running tasks; sets session when given.
  std::optional<AgentRecord> task_started(std::string_view agent, std::string_view task,
                                          std::optional<std::string> session);
  // Removes the task from the running tasks and counts a done or failed end.
  std::optional<AgentRecord> task_ended(std::string_view agent, std::string_view task, TaskState end);
  std::optional<AgentRecord> push_inbox(std::string_view agent, MailParts mail);
  std::optional<AgentRecord> touch(std::string_view agent);  // updated_ms now
  // Sets the agent's state, publishes it on its watch and emits agent_state;
  // nothing at all when the state is unchanged.
  void update_state(std::string_view agent, AgentState state);

  // Applies `change` to the agent's record under the state lock and persists
  // the result; nothing when there is no such agent. `change` sees only the
  // record and must not take the state lock.
  std::optional<AgentRecord> change(std::string_view name, const std::function<void(AgentRecord&)>& change);

 private:
  Orchestrator& orch_;
};

inline OrchAgents Orchestrator::agents() { return OrchAgents(*this); }

}  // namespace qiv::orchestrate

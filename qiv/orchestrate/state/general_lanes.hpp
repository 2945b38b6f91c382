// The model sessions of agents' threads and what is closed when a thread's
// task ends or an agent is ended.
//
//   thread_session_open  notes a thread session of the agent (in memory only,
//                        on the agent's entry)
//   end_thread_lane      closes one thread's session once, then tells each
//                        owner listener; ending a thread twice closes nothing
//                        more
//   terminate_agent      the agent terminated; its unfinished tasks stopped
//                        with their descendants; its own session closed; each
//                        of its thread sessions closed, every owner listener
//                        told after each, in their registration order
//                        (end_agent, execution/agent_end.hpp, ends it for
//                        good)
//
// Closes and listeners are not looked at: a failure of theirs changes
// nothing here. The agent's record is kept.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// Told when the owner of a thread session ends (browser automation closes
// that owner's pages); registered at the orchestrator's opening.
class OwnerListener {
 public:
  virtual ~OwnerListener() = default;
  virtual void close_owner(std::string_view key) = 0;
};

// Nothing for an unknown agent.
void thread_session_open(Orchestrator& orch, std::string_view agent, std::string_view thread);

void end_thread_lane(Orchestrator& orch, std::string_view agent, std::string_view thread);

// The agent terminated, its unfinished tasks stopped with their
// descendants, its own session and its thread sessions closed (end_agent
// without the live-work check and the removal of schedules); "no agent named
// `<name>`" for an unknown agent.
[[nodiscard]] std::expected<void, OrchError> terminate_agent(Orchestrator& orch, std::string_view agent);

}  // namespace qiv::orchestrate

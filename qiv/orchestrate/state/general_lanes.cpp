/*
 * Tracks the open thread sessions of each agent as a set of lane keys and closes them when a
 * thread or its agent ends. Whoever removes a key from that set does the closing, which keeps two
 * enders from closing the same session. State is touched in short scopes, and the closes, listener
 * calls and task stops run after the state handle is gone.
 */
#include "qiv/orchestrate/state/general_lanes.hpp"

#include <set>
#include <utility>
#include <vector>

#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {

void close_session(Orchestrator& orch, const std::string& key) {
  // Without a capacity there is no lane to close, yet close_thread_session still tells the
  // listeners.
  if (const auto& capacity = orch.capacity()) capacity->lane_close(key);
}

void close_thread_session(Orchestrator& orch, const std::string& key) {
  close_session(orch, key);
  for (const auto& listener : orch.owner_listeners()) listener->close_owner(key);
}

}  // namespace

void thread_session_open(Orchestrator& orch, std::string_view agent, std::string_view thread) {
  auto key = thread_lane_key(orch.project_id(), agent, thread);
  auto s = StateAccess::state(orch);
  if (auto it = s->agents.find(agent); it != s->agents.end()) it->second.thread_sessions.insert(std::move(key));
}

void end_thread_lane(Orchestrator& orch, std::string_view agent, std::string_view thread) {
  const auto key = thread_lane_key(orch.project_id(), agent, thread);
  {
    // Taken out before the close, so two ends of one thread close it once.
    auto s = StateAccess::state(orch);
    auto it = s->agents.find(agent);
    if (it == s->agents.end() || it->second.thread_sessions.erase(key) == 0) return;
  }
  close_thread_session(orch, key);
}

std::expected<void, OrchError> terminate_agent(Orchestrator& orch, std::string_view agent) {
  // Only ids are collected here, since the stops run later, without the state handle.
  std::vector<std::string> open_tasks;
  {
    auto s = StateAccess::state(orch);
    if (!s->agents.contains(agent)) return std::unexpected(unknown_agent_error(agent));
    for (const auto& [id, task] : s->tasks)
      if (task.record.owner == agent && is_unfinished(task.record.state)) open_tasks.push_back(id);
  }
  orch.agents().update_state(agent, AgentState::terminated);
  for (const auto& id : open_tasks) orch.tasks().tree_stop(id, StopReason::cancelled());
  close_session(orch, main_lane_key(orch.project_id(), agent));

  // Taken after the tasks are stopped, so a session noted in the meantime is closed too. The swap
  // leaves an empty set, so a second call closes no thread again, while the agent's own session
  // has no such guard.
  std::set<std::string> threads;
  {
    auto s = StateAccess::state(orch);
    if (auto it = s->agents.find(agent); it != s->agents.end()) threads = std::exchange(it->second.thread_sessions, {});
  }
  for (const auto& key : threads) close_thread_session(orch, key);
  return {};
}

}  // namespace qiv::orchestrate

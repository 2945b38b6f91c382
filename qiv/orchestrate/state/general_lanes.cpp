#include "qiv/orchestrate/state/general_lanes.hpp"

#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

void ThreadLanes::add(std::string_view agent, std::string key) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(agent);
  if (it == open_.end()) it = open_.emplace(std::string(agent), std::set<std::string>{}).first;
  it->second.insert(std::move(key));
}

bool ThreadLanes::take(std::string_view agent, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(agent);
  if (it == open_.end()) return false;
  return it->second.erase(std::string(key)) == 1;
}

std::set<std::string> ThreadLanes::take_all(std::string_view agent) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(agent);
  if (it == open_.end()) return {};
  return std::exchange(it->second, {});
}

namespace {

void release(LaneRelease& lanes, const std::string& key) {
  lanes.capacity.lane_close(key);
  for (const auto& listener : lanes.listeners) listener->lane_released(key);
}

}  // namespace

void end_thread_lane(Orchestrator& orch, LaneRelease& lanes, std::string_view agent, std::string_view thread) {
  const auto key = thread_lane_key(orch.project_id(), agent, thread);
  {
    auto s = orch.state();
    if (!s->agents.contains(agent)) return;
  }
  // Taken before the release, so two ends of one thread release it once.
  if (!lanes.threads.take(agent, key)) return;
  release(lanes, key);
}

std::expected<void, OrchError> end_agent(Orchestrator& orch, LaneRelease& lanes, std::string_view agent) {
  std::vector<std::string> open_tasks;
  {
    auto s = orch.state();
    if (!s->agents.contains(agent)) return std::unexpected(no_agent_error(agent));
    for (const auto& [id, task] : s->tasks)
      if (task.record.owner == agent && is_unfinished(task.record.state)) open_tasks.push_back(id);
  }
  orch.update_agent_record(agent, AgentState::terminated);
  for (const auto& id : open_tasks) orch.task_tree_stop(id, StopReason::cancelled());
  lanes.capacity.lane_close(main_lane_key(orch.project_id(), agent));
  for (const auto& key : lanes.threads.take_all(agent)) release(lanes, key);
  return {};
}

}  // namespace qiv::orchestrate

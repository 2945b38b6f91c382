// The model lanes of agents' threads and what is released when a thread's
// task ends or an agent is ended.
//
//   ThreadLanes  the lane keys of each agent's open threads, in memory only
//                (the run of a task in a side thread adds its key)
//   end_thread_lane  releases one thread's lane once, then tells each lane
//                    listener; ending a thread twice releases nothing more
//   end_agent        terminates the agent, stops its unfinished tasks with
//                    their descendants and releases its main lane and every
//                    open thread lane
//
// Releases and listeners are not looked at: a failure of theirs changes
// nothing here.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/general/work_path.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class Orchestrator;

class LaneListener {
 public:
  virtual ~LaneListener() = default;
  virtual void lane_released(std::string_view key) = 0;
};

class ThreadLanes {
 public:
  void add(std::string_view agent, std::string key);
  // True when the key was open (and is no longer).
  bool take(std::string_view agent, std::string_view key);
  std::set<std::string> take_all(std::string_view agent);

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::string>, std::less<>> open_;
};

struct LaneRelease {
  ThreadLanes& threads;
  CapacitySource& capacity;
  std::vector<std::shared_ptr<LaneListener>> listeners;
};

void end_thread_lane(Orchestrator& orch, LaneRelease& lanes, std::string_view agent, std::string_view thread);

// "no agent named `<name>`" for an unknown agent.
[[nodiscard]] std::expected<void, OrchError> end_agent(Orchestrator& orch, LaneRelease& lanes, std::string_view agent);

}  // namespace qiv::orchestrate

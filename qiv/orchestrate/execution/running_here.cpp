/*
 * Keeps one process-wide table, guarded by a mutex, of task names grouped by orchestrator address.
 * A RunningHere adds one entry when built and takes one out when destroyed, and running_here looks
 * the pair up.
 */
#include "qiv/orchestrate/execution/running_here.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace qiv::orchestrate {

namespace {

struct Running {
  std::mutex mutex;
  std::map<const Orchestrator*, std::multiset<std::string, std::less<>>> tasks;
};

Running& running() {
  static Running table;
  return table;
}

}  // namespace

RunningHere::RunningHere(const Orchestrator& orch, std::string task) : orch_(&orch), task_(std::move(task)) {
  auto& table = running();
  std::lock_guard lock(table.mutex);
  table.tasks[orch_].insert(task_);
}

RunningHere::~RunningHere() {
  auto& table = running();
  std::lock_guard lock(table.mutex);
  auto of = table.tasks.find(orch_);
  if (of == table.tasks.end()) return;
  // Erasing by iterator takes out a single entry: with two guards on t-1, the first to end leaves
  // running_here true.
  if (auto it = of->second.find(task_); it != of->second.end()) of->second.erase(it);
  if (of->second.empty()) table.tasks.erase(of);
}

bool running_here(const Orchestrator& orch, std::string_view task) {
  auto& table = running();
  std::lock_guard lock(table.mutex);
  const auto of = table.tasks.find(&orch);
  return of != table.tasks.end() && of->second.contains(task);
}

}  // namespace qiv::orchestrate

// Capacity permits: the semaphores of capacity keys and the moving of a
// task's permits around its waits.
#include "qiv/orchestrate/execution/capacity.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {
std::size_t at_least_one(std::uint64_t limit) { return static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1)); }
}  // namespace

void task_permits_give_back(RunSlot& slot) {
  const bool first = slot.waits == 0;
  if (slot.waits < std::numeric_limits<std::uint32_t>::max()) ++slot.waits;  // saturates
  if (!first) return;
  slot.key_permit.reset();
  slot.task_permit.reset();
}

std::shared_ptr<Semaphore> capacity_permits_for(Orchestrator& orch, std::string_view key) {
  auto permits = orch.key_permits_.lock();
  if (auto it = permits->find(key); it != permits->end()) return it->second;
  const std::uint64_t limit = orch.models_ ? orch.models_->capacity_limit(key) : 1;
  auto semaphore = std::make_shared<Semaphore>(at_least_one(limit));
  permits->emplace(std::string(key), semaphore);
  return semaphore;
}

std::optional<CancellableMutex::Guard> task_lock_run_slot(Orchestrator& orch, std::string_view id, RunSlot& slot) {
  auto scope = orch.tasks().run_token(id);
  return slot.lock.acquire(scope->stop_token());
}

bool task_permits_take_back(Orchestrator& orch, std::string_view id, RunSlot& slot, std::stop_token stop) {
  if (slot.waits > 0) --slot.waits;
  if (slot.waits > 0) return false;
  // The permit waits end with the task's cancellation or the caller's stop.
  auto scope = orch.tasks().run_token(id)->child();
  std::stop_callback caller_stopped(stop, [&scope] { scope->cancel(); });
  if (scope->is_cancelled()) return false;

  auto semaphore = capacity_permits_for(orch, slot.key);
  auto key_permit = semaphore->try_acquire();
  if (!key_permit) {
    // The limit is asked again so the reason shows the current one.
    const std::size_t n = at_least_one(orch.capacity() ? orch.capacity()->capacity_limit(slot.key) : 1);
    orch.tasks().requeue_for_turn(
        id, TaskState::queued,
        "capacity: " + slot.key + " has " + std::to_string(n) + " of " + std::to_string(n) + " slots in use");
    key_permit = semaphore->acquire(scope->stop_token());
    if (!key_permit) return false;
  }
  auto task_permit = orch.task_slots().try_acquire();
  if (!task_permit) {
    orch.tasks().requeue_for_turn(id, TaskState::queued,
                                  "capacity: " + std::to_string(orch.task_capacity()) + " tasks running, the limit");
    task_permit = orch.task_slots().acquire(scope->stop_token());
    if (!task_permit) return false;  // the key permit goes back as it leaves scope
  }

  // The old permits go back before the new ones are stored, and the key's
  // semaphore outlives the permit taken from it.
  slot.key_permit.reset();
  slot.task_permit.reset();
  slot.key_semaphore = std::move(semaphore);
  slot.key_permit = std::move(key_permit);
  slot.task_permit = std::move(task_permit);
  return true;
}

}  // namespace qiv::orchestrate

// The capacity permits a task holds while it runs, kept in its task entry.
//
// A running task holds one permit of its capacity key (how many tasks may use
// one model account at once) and one of the orchestrator's task slots. While
// it waits (for the person, for delegated tasks) it gives both back, and
// takes them again when its last wait ends. Every change happens while the
// slot's own lock is held, so overlapping waits of one task count and move
// permits one at a time:
//
//   auto slot = orch.tasks().run_slot(task);
//   auto held = task_lock_run_slot(orch, task, *slot);  // execution/capacity.hpp; races the cancel scope
//   if (!held) return;                                  // the task was stopped
//   task_permits_give_back(*slot);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qiv/core/sync.hpp"

namespace qiv::orchestrate {

struct RunSlot {
  CancellableMutex lock;  // held across every change of the members below

  std::string key;  // the capacity key; set by the run when it first takes permits
  std::shared_ptr<Semaphore> key_semaphore;  // keeps the key's semaphore alive while its permit is held
  std::optional<Semaphore::Guard> key_permit;
  std::optional<Semaphore::Guard> task_permit;  // of the orchestrator's task slots
  std::uint32_t waits = 0;                      // waits in progress
};

// Called at the start of a wait, with the slot's lock held: the first wait in
// progress gives both permits back; nested waits give nothing.
void task_permits_give_back(RunSlot& slot);

}  // namespace qiv::orchestrate

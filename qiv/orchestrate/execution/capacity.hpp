// Moving a task's capacity permits around its waits: the slot's lock taken
// against the task's cancellation, and the permits taken back when its last
// wait ends (state/run_slot.hpp says what a slot holds).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/state/run_slot.hpp"

namespace qiv::orchestrate {

class Orchestrator;

// The semaphore of a capacity key, made on first use with the model
// source's limit (at least 1) and never resized.
std::shared_ptr<Semaphore> capacity_permits_for(Orchestrator& orch, std::string_view key);

// Takes the slot's lock, racing the task's cancel scope; none when the task
// was stopped first.
std::optional<CancellableMutex::Guard> task_lock_run_slot(Orchestrator& orch, std::string_view id, RunSlot& slot);
// Called at the end of a wait with the slot's lock held: the last wait in
// progress takes both permits again, showing the task queued with
// "capacity: <key> has <n> of <n> slots in use" while the key is full. False
// when other waits remain or the task was stopped (nothing held); the waits
// for permits are given up when `stop` is requested too.
bool task_permits_take_back(Orchestrator& orch, std::string_view id, RunSlot& slot, std::stop_token stop = {});

}  // namespace qiv::orchestrate

// Whether a task's turn can still act for its agent, and how much it may
// create or start: what a creation or a start from that turn checks under
// the state lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace qiv::orchestrate {

struct TaskEntry;
struct TaskRecord;

// The agent's own task, unfinished, with no stop asked and its cancellation
// not fired.
bool task_turn_active(const TaskEntry& entry, std::string_view agent);

// How many agents, or independent starts, the conversation of `root` may
// hold when `calling` asks: the least of 8 and both tasks' max_delegations.
std::uint32_t creation_allowance(const TaskRecord& root, const TaskRecord& calling);

}  // namespace qiv::orchestrate

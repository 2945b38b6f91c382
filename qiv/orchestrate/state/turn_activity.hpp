// How much a task's turn may create or start: what a creation or a start
// from that turn checks.
#pragma once

#include <cstdint>

namespace qiv::orchestrate {

struct TaskRecord;

// How many agents, or independent starts, the conversation of `root` may
// hold when `calling` asks: the least of 8 and both tasks' max_delegations.
std::uint32_t creation_allowance(const TaskRecord& root, const TaskRecord& calling);

}  // namespace qiv::orchestrate

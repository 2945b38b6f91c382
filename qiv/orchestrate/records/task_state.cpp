/*
 * Looks up a task state's written name in its form's table.
 */
#include "qiv/orchestrate/records/task_state.hpp"

namespace qiv::orchestrate {

// The state's value is the index, so the table must keep the enum's order: running is 2 and
// names[2] is "running".
std::string_view task_state_name(TaskState state) {
  return qiv::rec::EnumForm<TaskState>::names[static_cast<std::size_t>(state)];
}

}  // namespace qiv::orchestrate

// Life-cycle states of tasks and agents, written as their lower-case names.
//
// A state is read from its name ("running") or from an object whose only key
// is the name, holding null ({"running": null}); no other spelling.
#pragma once

#include <string_view>

#include "qiv/core/record.hpp"

namespace qiv::orchestrate {

// The first five are the unfinished states.
enum class TaskState { pending, queued, running, waiting, suspended, done, failed, cancelled };

enum class AgentState { idle, running, waiting, suspended, terminated };

// pending, queued, running, waiting or suspended.
constexpr bool is_unfinished(TaskState state) { return state <= TaskState::suspended; }

// The state's written name, which is also the word views and notices use.
std::string_view task_state_name(TaskState state);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::TaskState> {
  static constexpr std::string_view names[] = {"pending", "queued", "running", "waiting",
                                                "suspended", "done", "failed", "cancelled"};
};

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::AgentState> {
  static constexpr std::string_view names[] = {"idle", "running", "waiting", "suspended", "terminated"};
};

// The arms that reach the orchestrator of the reference's chat: agent
// creation (spawn_agent, create_agent), task submission (submit_task) and
// the single-task commands (cancel_task, retry_task).
//
// The chat is found open or stored (find_chat); a chat without an
// orchestrator answers "this app runs a single agent". Input checks run in
// their fixed order before the orchestrator is asked anything.
#pragma once

#include <stop_token>

#include "qiv/ui/host/host.hpp"
#include "qiv/ui/resources/frame.hpp"

namespace qiv::ui {

[[nodiscard]] CallResult run_agent_task_arm(const ArmContext& arm, const ResourceContext& cx);

}  // namespace qiv::ui

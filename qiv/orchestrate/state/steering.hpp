// SteeringInbox: the door into a running turn for messages that arrive while
// it runs. The harness's steering queue implements it (see
// qiv/runtime/harness/turn_steer_queue.hpp for its contract and limits); the
// orchestrator keeps the running task's inbox in the task's entry while the
// turn runs and pushes messages between agents straight into it, with its
// state lock held (state lock first, then the inbox's own lock).
#pragma once

#include "qiv/runtime/harness/turn_steer_queue.hpp"

namespace qiv::orchestrate {

using runtime::harness::SteeringInbox;

}  // namespace qiv::orchestrate

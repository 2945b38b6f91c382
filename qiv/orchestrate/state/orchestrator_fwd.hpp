// The names an interface needs to hand an orchestrator, its opening hooks or
// its event feed on without their definitions: a header that only passes
// them through includes this, not orchestrator.hpp and its records.
#pragma once

#include <memory>

#include "qiv/core/broadcast.hpp"

namespace qiv::orchestrate {

class AgentPrograms;
class CapacitySource;
using ModelSource = CapacitySource;
class Orchestrator;
struct OpeningHooks;
struct OrchestratorConfig;
struct OrchEvent;
class OwnerListener;
struct ScheduleToolServices;
struct TaskEntry;
class TaskTable;
class TaskInputChecks;

using OrchEventFeed = BroadcastReceiver<std::shared_ptr<const OrchEvent>>;

}  // namespace qiv::orchestrate

// The names an interface needs to hand an orchestrator, its opening hooks or
// its event feed on without their definitions: a header that only passes
// them through includes this, not orchestrator.hpp and its records.
#pragma once

#include <memory>

#include "qiv/core/broadcast.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct OpeningHooks;
struct OrchEvent;
struct TaskEntry;

using OrchEventFeed = BroadcastReceiver<std::shared_ptr<const OrchEvent>>;

}  // namespace qiv::orchestrate

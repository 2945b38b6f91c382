// The resource executor's services of the desktop application: what the
// engine adds to the operations every ResourceServices is made with.
//
//   auto engine = std::make_shared<InteractionEngine>(config, options);
//   options.resources = product_resource_services(engine);
//
// The orchestration graph shows the lanes of the runtime the engine opened,
// read when a graph is asked for (none before the first chat opens).
//
//   turn_services->project_orchestrator = product_project_orchestrators(engine);
#pragma once

#include <memory>

#include "qiv/ui/host/turn_services.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

class InteractionEngine;

std::shared_ptr<ResourceServices> product_resource_services(const std::shared_ptr<InteractionEngine>& engine);

// The program's table of orchestrators, which the engine opens on first use;
// a null answer once the engine is gone. An opener's refusal is NotAllowed, an
// orchestrator that could not be opened Runtime, a model client Provider.
using ProjectOrchestrators = decltype(ChatTurnServices::project_orchestrator);
ProjectOrchestrators product_project_orchestrators(const std::shared_ptr<InteractionEngine>& engine);

}  // namespace qiv::ui

// The resource executor's services of the desktop application: every
// operation set the product has, made in this one place.
//
//   auto engine = std::make_shared<InteractionAdapter>(config, options);
//   options.resources = product_resource_services(engine);
//
// The orchestration graph shows the lanes of the runtime the engine opened,
// read when a graph is asked for (none before the first chat opens).
// The agent and task, work-item and automation operations reach the
// orchestrator of the chat a reference names.
#pragma once

#include <memory>

#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

class InteractionAdapter;

std::shared_ptr<ResourceServices> product_resource_services(const std::shared_ptr<InteractionAdapter>& engine);

}  // namespace qiv::ui

#include "qiv/ui/app/product_resources.hpp"

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/host/engine.hpp"

namespace qiv::ui {

std::shared_ptr<ResourceServices> product_resource_services(const std::shared_ptr<InteractionEngine>& engine) {
  auto services = std::make_shared<ResourceServices>();
  services->lanes = [engine = std::weak_ptr(engine)]() -> model::SharedLaneTable {
    const auto held = engine.lock();
    return held ? held->lanes() : nullptr;
  };
  return services;
}

ProjectOrchestrators product_project_orchestrators(const std::shared_ptr<InteractionEngine>& engine) {
  return [engine = std::weak_ptr(engine)](const Project& project)
             -> std::expected<std::shared_ptr<orchestrate::Orchestrator>, orchestrate::OrchError> {
    const auto held = engine.lock();
    if (!held) return nullptr;
    auto opened = held->registry_orchestrator(project);
    if (!opened) return std::unexpected(orchestrate::orch_refusal(std::move(opened).error()));
    return std::move(*opened);
  };
}

}  // namespace qiv::ui

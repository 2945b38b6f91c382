#include "qiv/ui/app/product_resources.hpp"

#include "qiv/interact/interaction/engine.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/places/copy/copy_origin.hpp"

namespace qiv::ui {

namespace {

// The opener's refusal stays a refusal, a model client that could not be
// made its provider's failure, a store that failed the store's; an
// orchestrator that could not be opened is the orchestrator's failure. Each
// keeps its own words.
orchestrate::OrchError product_opening_error(interact::InteractError error) {
  using orchestrate::OrchErrorKind;
  OrchErrorKind kind = OrchErrorKind::Runtime;
  switch (error.kind) {
    case interact::InteractErrorKind::Refused:
      kind = OrchErrorKind::NotAllowed;
      break;
    case interact::InteractErrorKind::Model:
      kind = OrchErrorKind::Provider;
      break;
    case interact::InteractErrorKind::Store:
      kind = OrchErrorKind::Store;
      break;
    case interact::InteractErrorKind::Runtime:
    case interact::InteractErrorKind::Orchestrator:
    case interact::InteractErrorKind::NotAnswering:
      break;
  }
  orchestrate::OrchError out(kind, std::move(error.message));
  out.causes = std::move(error.causes);
  return out;
}

}  // namespace

std::shared_ptr<ResourceServices> product_resource_services(const std::shared_ptr<InteractionEngine>& engine) {
  auto services = std::make_shared<ResourceServices>();
  services->project_copy = product_project_copier();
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
    if (!opened) return std::unexpected(product_opening_error(std::move(opened).error()));
    return std::move(*opened);
  };
}

}  // namespace qiv::ui

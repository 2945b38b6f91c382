#include "qiv/ui/app/product_resources.hpp"

namespace qiv::ui {

std::shared_ptr<ResourceServices> product_resource_services(const std::shared_ptr<InteractionAdapter>& engine) {
  auto services = std::make_shared<ResourceServices>();
  services->lanes = [engine = std::weak_ptr(engine)]() -> model::SharedLaneTable {
    const auto held = engine.lock();
    return held ? held->lanes() : nullptr;
  };
  return services;
}

}  // namespace qiv::ui

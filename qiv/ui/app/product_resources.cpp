#include "qiv/ui/app/product_resources.hpp"

namespace qiv::ui {

std::shared_ptr<ResourceServices> product_resource_services() {
  auto services = std::make_shared<ResourceServices>();
  return services;
}

}  // namespace qiv::ui

// The resource executor's services of the desktop application: every
// operation set the product has, made in this one place.
//
//   options.resources = product_resource_services();
#pragma once

#include <memory>

#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

std::shared_ptr<ResourceServices> product_resource_services();

}  // namespace qiv::ui

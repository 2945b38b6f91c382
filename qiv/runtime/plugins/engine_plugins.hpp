// The engine's side of plugins: adding one with the names the app's own
// tools already hold.
//
//   auto status = engine_plugin_add(*engine, registry.get(), spec);
#pragma once

#include <expected>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/plugins/registry.hpp"

namespace qiv::runtime {

// Without a registry: "this app was not opened on a store root; it has no
// plugins". Otherwise PluginRegistry::add with engine.own_namespaces().
[[nodiscard]] inline std::expected<PluginStatus, RuntimeError> engine_plugin_add(const Engine& engine,
                                                                                PluginRegistry* registry,
                                                                                PluginSpec spec) {
  if (!registry) return std::unexpected(RuntimeError::plugin("this app was not opened on a store root; it has no plugins"));
  return registry->add(std::move(spec), engine.own_namespaces());
}

}  // namespace qiv::runtime

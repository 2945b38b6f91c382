// The engine's side of plugins: adding one with the names the app's own
// tools already hold, and the engine a project's calls run on.
//
//   auto status = engine_plugin_add(*engine, registry.get(), spec);
//   auto context = project_tool_context(*engine, project);
#pragma once

#include <expected>
#include <memory>
#include <string_view>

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

// The tools collected for the project (ToolRegistry::collect_tools: its own
// adapters, running plugins, then the sources' for that project), none when
// the engine is bound to another project; the engine keeps its services and
// task and is bound to `project` unless it already names one.
inline std::shared_ptr<Engine> project_tool_context(const Engine& engine, std::string_view project) {
  return engine.with_turn_adapters(project, engine.adapters_for_project(project));
}

}  // namespace qiv::runtime

// The tools offered to a turn: the engine's own adapters, then the running
// plugins, then the adapters of the tool sources, with no namespace offered
// twice.
//
//   auto offered = ToolRegistry::collect_tools(own, sources, plugins.get(), project);
//
// A namespace that a tool source claims is withheld from everyone when anyone
// else provides it too: an own adapter, a plugin of that name (running or
// not), or another source (by claim or by an adapter it offers). An own
// adapter with some withheld actions is offered restricted to the others;
// within each group the first provider of a namespace wins. Sources are asked
// once per collection (their per-project adapters when a project is given),
// never under a lock of the engine or the registry.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime {

struct ToolRegistry {
  static std::vector<std::shared_ptr<ToolAdapter>> collect_tools(
      const std::vector<std::shared_ptr<ToolAdapter>>& own, const std::vector<std::shared_ptr<ToolSource>>& sources,
      const PluginSet* plugins, std::optional<std::string_view> project);
};

}  // namespace qiv::runtime

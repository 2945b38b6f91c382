/*
 * Asks the engine for the adapters serving the project, searches them for the name, and hands back
 * only the descriptor, or nullopt.
 */
#include "qiv/runtime/harness/action_lookup.hpp"

#include <utility>

namespace qiv::runtime::harness {

std::optional<ActionDescriptor> find_action(const Engine& engine, std::string_view project, std::string_view name) {
  auto found = Engine::find_descriptor(engine.adapters_for_project(project), name);
  if (!found) return std::nullopt;
  return std::move(found->descriptor);
}

}  // namespace qiv::runtime::harness

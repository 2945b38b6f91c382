// Finding an action's descriptor by its name.
//
//   auto d = find_action(engine, project, "files.write");     // exact name only
//
// The lookup asks the adapters that serve the project afresh, in their
// order (registered adapters first), each adapter's descriptors in its
// order; the first descriptor with exactly that name wins. No trimming, no
// case folding: the namespace word alone finds nothing.
#pragma once

#include <optional>
#include <string_view>

#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/engine.hpp"

namespace qiv::runtime::harness {

std::optional<ActionDescriptor> find_action(const Engine& engine, std::string_view project, std::string_view name);

}  // namespace qiv::runtime::harness

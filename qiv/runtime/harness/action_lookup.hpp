// Finding an action's descriptor by its name, and the class under which the
// person approves one call of it.
//
//   auto d = find_action(engine, project, "files.write");     // exact name only
//   std::string cls = call_approval_class(*d, input);         // "files.write:docs/a.md" or "files.write"
//
// The lookup asks the adapters that serve the project afresh, in their
// order (registered adapters first), each adapter's descriptors in its
// order; the first descriptor with exactly that name wins. No trimming, no
// case folding: the namespace word alone finds nothing.
//
// The class comes from the descriptor's grant key (grant_key_render in
// qiv/runtime/engine/descriptor.hpp: the group, ":" and the named input
// values joined by "@", white space folded, lower-cased when the key folds
// case); a call whose key renders nothing, or an action without a key, is
// classed by its action name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/engine.hpp"

namespace qiv::runtime::harness {

std::optional<ActionDescriptor> find_action(const Engine& engine, std::string_view project, std::string_view name);

std::string call_approval_class(const ActionDescriptor& descriptor, const Json& input);

}  // namespace qiv::runtime::harness

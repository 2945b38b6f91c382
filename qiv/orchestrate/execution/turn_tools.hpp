// The tool families an agent's turn is offered: only the actions its tool
// patterns (or a given list of actions) allow.
//
// A pattern, taken without surrounding blanks, matches an action when it is
// "*", the action's own name, or "<family>.*" for an action whose part before
// the first "." (its whole name when it has none) is <family>: "files.*"
// matches files.read and files, not filesx.read. Comparisons are exact.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/runtime/engine/engine.hpp"

namespace qiv::orchestrate {

using runtime::AdapterList;

bool tool_pattern_matches(std::string_view pattern, std::string_view action);

// A step of an automation execution is never offered "agents." actions.
AdapterList adapters_matching_tool_patterns(const AdapterList& adapters, std::span<const std::string> patterns,
                                            bool automation_step);

// The actions named exactly.
AdapterList adapters_limited_to_actions(const AdapterList& adapters, std::span<const std::string> actions);

}  // namespace qiv::orchestrate

// The checks of an agent as asked for, before anything of it is made.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

// The length limits of the texts people read (in characters), then the name
// (1 to 64 bytes of letters, digits, - _ .), then the profile, which must be
// one of `profiles` (in their order, for the message).
[[nodiscard]] std::expected<void, OrchError> agent_spec_check(const AgentSpec& spec,
                                                              std::span<const std::string> profiles);

}  // namespace qiv::orchestrate

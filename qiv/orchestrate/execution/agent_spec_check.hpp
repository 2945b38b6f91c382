// The checks of an agent as asked for, before anything of it is made.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/state/agent_settings.hpp"

namespace qiv::orchestrate {

// The length limits of the texts people read (in characters), then the name
// (1 to 64 bytes of letters, digits, - _ .), then the profile, which must be
// one of `profiles` (in their order, for the message).
[[nodiscard]] std::expected<void, OrchError> agent_spec_check(const AgentSpec& spec,
                                                              std::span<const std::string> profiles);

// When an agent acts, the profile its spec names must still be one of
// `profiles`: one taken away since the agent was made (a stored agent, a
// submission's spec) would leave it acting without the profile's
// instructions and tool limits. "the agent profile is unavailable".
[[nodiscard]] std::expected<void, OrchError> agent_profile_offered(const AgentSpec& spec,
                                                                   std::span<const AgentProfile> profiles);

}  // namespace qiv::orchestrate

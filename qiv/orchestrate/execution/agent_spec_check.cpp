/*
 * Validates an agent's spec at two moments: in full when the agent is asked for, and again for its
 * profile alone when it acts. Both functions only read the spec and return the first refusal they
 * meet, so a spec with several faults reports one. A spec that names no profile passes both
 * profile tests.
 */
#include "qiv/orchestrate/execution/agent_spec_check.hpp"

#include <algorithm>

#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/state/agent_names.hpp"

namespace qiv::orchestrate {

namespace {

// Limits count characters, not bytes: 120 two-byte letters fill 240 bytes yet count as 120.
std::size_t chars(std::string_view text) { return utf8::char_count(text); }

}  // namespace

std::expected<void, OrchError> agent_spec_check(const AgentSpec& spec, std::span<const std::string> profiles) {
  if (chars(spec.title) > kTitleMaxChars || chars(spec.description) > kDescriptionMaxChars ||
      chars(spec.look) > kLookMaxChars) {
    return std::unexpected(orch_refusal("display metadata is too long"));
  }
  if (chars(spec.standing) > kStandingMaxChars) return std::unexpected(orch_refusal("the standing role is too long"));
  if (!agent_name_is_valid(spec.name)) {
    return std::unexpected(orch_refusal("`" + spec.name + "` is not a valid agent name (letters, digits, - _ .)"));
  }
  // `profile_name` is dereferenced only after it is known to be set.
  if (spec.profile_name && std::ranges::find(profiles, *spec.profile_name) == profiles.end()) {
    const auto offered = profiles.empty() ? std::string("none") : join_comma_list(profiles);
    return std::unexpected(orch_refusal("no profile `" + *spec.profile_name + "` (offered: " + offered + ")"));
  }
  return {};
}

std::expected<void, OrchError> agent_profile_offered(const AgentSpec& spec, std::span<const AgentProfile> profiles) {
  if (spec.profile_name &&
      std::ranges::none_of(profiles, [&](const AgentProfile& p) { return p.name == *spec.profile_name; })) {
    return std::unexpected(orch_refusal("the agent profile is unavailable"));
  }
  return {};
}

}  // namespace qiv::orchestrate

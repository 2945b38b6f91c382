#include "qiv/orchestrate/execution/agent_spec_check.hpp"

#include <algorithm>

#include "qiv/orchestrate/execution/agent_names.hpp"

namespace qiv::orchestrate {

namespace {

std::size_t chars(std::string_view text) {
  // Counts the bytes that start a character (every byte but a continuation).
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool valid_agent_name(std::string_view name) {
  if (name.empty() || name.size() > kAgentNameMaxBytes) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

std::expected<void, OrchError> agent_spec_check(const AgentSpec& spec, std::span<const std::string> profiles) {
  if (chars(spec.title) > kTitleMaxChars || chars(spec.description) > kDescriptionMaxChars ||
      chars(spec.look) > kLookMaxChars) {
    return std::unexpected(orch_refusal("display metadata is too long"));
  }
  if (chars(spec.standing) > kStandingMaxChars) return std::unexpected(orch_refusal("the standing role is too long"));
  if (!valid_agent_name(spec.name)) {
    return std::unexpected(orch_refusal("`" + spec.name + "` is not a valid agent name (letters, digits, - _ .)"));
  }
  if (spec.profile_name && std::ranges::find(profiles, *spec.profile_name) == profiles.end()) {
    const auto offered = profiles.empty() ? std::string("none") : join_comma_list(profiles);
    return std::unexpected(orch_refusal("no profile `" + *spec.profile_name + "` (offered: " + offered + ")"));
  }
  return {};
}

}  // namespace qiv::orchestrate

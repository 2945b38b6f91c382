/*
 * Sorts an agent's model text into a plain model, a known program or a refusal. The check asks the
 * resolver, which first parses the name and only then asks the registry, so plain models pass even
 * with no registry.
 */
#include "qiv/orchestrate/execution/agent_programs.hpp"

namespace qiv::orchestrate {

std::optional<std::string_view> agent_program_name(std::string_view model) {
  constexpr std::string_view prefix = "agent:";
  if (!model.starts_with(prefix)) return std::nullopt;
  auto rest = model.substr(prefix.size());
  // Without a second colon `find` returns npos and `substr` takes the whole rest: `agent:x:y` and
  // `agent:x` both give `x`, while `agent::y` gives an empty name.
  auto name = rest.substr(0, rest.find(':'));
  if (name.empty()) return std::nullopt;
  // The view points into the caller's text and must not outlive it.
  return name;
}

std::expected<std::optional<std::string>, OrchError> agent_program_resolve(AgentPrograms* programs,
                                                                         std::string_view model) {
  auto name = agent_program_name(model);
  if (!name) return std::nullopt;
  auto unknown = orch_refusal("`agent:" + std::string(*name) + "` names nothing this app can run");
  if (!programs) return std::unexpected(std::move(unknown));
  auto known = programs->knows(*name);
  if (!known) return std::unexpected(orch_refusal(std::move(known).error()));
  if (!*known) return std::unexpected(std::move(unknown));
  return std::string(*name);
}

std::expected<void, OrchError> agent_program_check(AgentPrograms* programs, std::string_view model) {
  if (QIV_TRY(agent_program_resolve(programs, model))) {
    return std::unexpected(orch_refusal(std::string(kAgentProgramNoIsolation)));
  }
  return {};
}

}  // namespace qiv::orchestrate

// Agent programs: outside agents an agent's `model` may name as
// "agent:<name>[:<more>]" instead of a model. The runtime gives a registry of
// the programs it knows in the orchestrator's configuration.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

class AgentPrograms {
 public:
  virtual ~AgentPrograms() = default;
  // Whether a program of that name is known; an error carries the
  // registry's own message.
  [[nodiscard]] virtual std::expected<bool, std::string> knows(std::string_view name) = 0;
  // The binding of an agent whose model text names the program; opens no
  // lane.
  [[nodiscard]] virtual std::expected<ModelBinding, OrchError> bind(std::string_view name,
                                                                    std::string_view model) = 0;
};

// What an agent's model text resolves to: none (a model), or a known
// program's name. Unknown programs and registry failures are errors as
// agent_program_check words them.
[[nodiscard]] std::expected<std::optional<std::string>, OrchError> agent_program_resolve(AgentPrograms* programs,
                                                                                       std::string_view model);

inline constexpr std::string_view kAgentProgramNoIsolation =
    "this agent program cannot yet open an isolated work conversation";

// The program name of an "agent:" reference: the text after "agent:" up to
// the next ":"; none when the model text is no such reference ("agent:"
// with nothing after it is none).
std::optional<std::string_view> agent_program_name(std::string_view model);

// Refuses a model text naming a program: "`agent:<name>` names nothing this
// app can run" when the registry (or none) does not know it, "this agent
// program cannot yet open an isolated work conversation" when it does, the
// registry's message on its failure. Any other model text passes.
[[nodiscard]] std::expected<void, OrchError> agent_program_check(AgentPrograms* programs, std::string_view model);

}  // namespace qiv::orchestrate

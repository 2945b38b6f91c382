// The host configuration the desktop application carries: the assembled
// runtime, the agent configuration its turns start from, and the texts the
// host shows the person.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qiv/sdk/runtime.hpp"
#include "qiv/ui/app/agent_config.hpp"

namespace qiv::ui {

struct HostConfig {
  std::shared_ptr<sdk::QivRuntime> runtime;
  AgentConfig agent_config;
  std::string name;                         // the assistant's name shown to the person
  std::optional<std::string> tagline;       // the host summary's `tagline`
  std::optional<std::string> introduction;  // the opening text of a new chat
};

}  // namespace qiv::ui

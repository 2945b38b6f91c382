// The host configuration the desktop application carries: the person-facing
// texts of the host and, once the interaction core is assembled, the runtime
// and the openers it uses.
#pragma once

#include <optional>
#include <string>

namespace qiv::ui {

struct HostConfig {
  std::optional<std::string> tagline;       // the host summary's `tagline`
  std::optional<std::string> introduction;  // the introduction shown to the person
};

}  // namespace qiv::ui

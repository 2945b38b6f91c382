// The interaction core's error: the text the person reads, unchanged, with
// the kind of failure it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qiv/core/error.hpp"

namespace qiv::interact {

// The log target of the interaction core and its turns.
inline constexpr std::string_view kInteractionLog = "qiv_interact::interaction";

enum class InteractErrorKind : std::uint8_t {
  Runtime,       // the agent runtime (its store, a session, a project)
  Store,         // this computer's store that did not read or write
  Model,         // a model client that could not be built
  Orchestrator,  // an orchestrator that could not be opened or answered
  Refused,       // a plain refusal of this layer
  NotAnswering,  // a linked computer that could not be reached or did not answer in time
};

using InteractError = qiv::Error<InteractErrorKind>;

inline InteractError interact_refusal(std::string message) {
  return InteractError(InteractErrorKind::Refused, std::move(message));
}

}  // namespace qiv::interact

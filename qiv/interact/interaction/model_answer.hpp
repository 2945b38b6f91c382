// Whether the chat's model answers as the model its session records.
#pragma once

#include <optional>
#include <string>

#include "qiv/interact/interaction/engine.hpp"

namespace qiv::interact {

// When the client does not answer as the model the session names (the mock
// plays its script whatever the name), what the person is told:
// "{provider} has no model `{named}` and answers as `{spec}`". None when it
// answers as named or no model is named.
[[nodiscard]] std::optional<std::string> unanswered_model(const Interaction& session);

}  // namespace qiv::interact

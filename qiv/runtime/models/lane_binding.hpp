// The binding of a pair of model clients to one name: each client is asked
// for its replacement bound to the name (a client that keeps no state of
// its own answers none and stands for itself), so the calls made under the
// name stay apart from every other name's.
//
//   ModelPair clients = QIV_TRY(lane_resolve_model(pair, "agent/" + lane_key));
//   auto reply = clients.strong->ask(system, messages, tools, stop);
#pragma once

#include <expected>
#include <string_view>

#include "qiv/model/error.hpp"
#include "qiv/runtime/models/router.hpp"

namespace qiv::runtime {

// Both clients bound to `name`: a client whose bind gives no replacement
// stands for itself; one client serving both roles is bound once and the
// result holds it twice. The first binding error is returned.
[[nodiscard]] std::expected<ModelPair, model::ModelError> lane_resolve_model(const ModelPair& pair,
                                                                             std::string_view name);

}  // namespace qiv::runtime

// The model clients of one conversation: the runtime's fast and strong
// clients bound to the conversation ("chat/<id>"), and, when the strong
// model keeps a conversation on its own side (a session back end serves its
// spec) and lane reuse is on, the strong client replaced by the
// conversation's lane ("session/<id>"), so successive turns continue one
// vendor session instead of resending the whole history.
//
//   ModelPair clients = QIV_TRY(conversation_clients(router->current(), *lanes, conversation.id, stop));
//   auto reply = clients.strong->ask(system, messages, tools, stop);
#pragma once

#include <expected>
#include <stop_token>
#include <string_view>

#include "qiv/model/error.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/runtime/models/router.hpp"

namespace qiv::runtime {

// Both clients bound to `name`: a client whose bind gives no replacement
// stands for itself; one client serving both roles is bound once and the
// result holds it twice. The first binding error is returned.
[[nodiscard]] std::expected<ModelPair, model::ModelError> lane_resolve_model(const ModelPair& pair,
                                                                             std::string_view name);

// The conversation's (fast, strong): the bound pair, or (fast, lane) where
// a lane serves the strong spec. With one client in both roles, the fast
// client then becomes the spec's stateless client so its calls never enter
// the lane's vendor session. Binding errors are returned before the lane
// table is consulted.
[[nodiscard]] std::expected<ModelPair, model::ModelError> conversation_clients(const ModelPair& runtime_pair,
                                                                               model::LaneTable& lanes,
                                                                               std::string_view conversation_id,
                                                                               std::stop_token stop = {});

}  // namespace qiv::runtime

// The models view a paired device picks a chat's model from: the usable
// model choices of the Models view's rows, and which of them the host's
// current chat uses now.
//
//   {"routeId": "...", "defaultModel": {"selection": {"spec", "effortId"}, "display": "..."},
//    "providers": [{"id", "title", "connectionId", "models": [...]}]}
//
// `selection` is left out when no single catalog model names the chat's
// model: its two clients report different specs, or no listed model (nor a
// listed model with one of its efforts after "@") is that spec. `display`
// is the chat's model label, always there.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/ui/chat/client_chat.hpp"
#include "qiv/ui/host/call_context.hpp"

namespace qiv::ui {

// The first model, in provider then model order, whose spec is `spec`
// ({spec}), or whose spec followed by "@" and one of its effort ids is
// `spec` ({spec, effort}).
std::optional<ModelSelection> client_model_selection(const Json& providers, std::string_view spec);

// {"spec"} and "effortId" when the selection names an effort.
Json model_selection_json(const ModelSelection& selection);

// The "defaultModel" entry: "selection" first when `spec` picks one of the
// listed models (client_model_selection), then "display".
Json client_models_default(const Json& providers, const std::optional<std::string>& spec, std::string display);

// The view for `route_id`; a failed read of the rows gives no providers.
// Waits for the current chat's session lock: none when stopped first.
std::optional<Json> client_models_view(const CallContext& call, std::string_view route_id, const ModelRowsSource& rows,
                                       std::stop_token stop);

}  // namespace qiv::ui

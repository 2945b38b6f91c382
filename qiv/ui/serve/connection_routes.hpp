// The device routes of this computer's Claude and ChatGPT (Codex)
// subscriptions: the connections listing and disconnect, and the sign-in
// attempts a paired device begins, follows, hands a code to and cancels.
// They exist only on a runtime with an account pairing setup; elsewhere a
// paired device gets the refusals "connection_unavailable" (connections)
// and "authorization_missing" (attempts).
#pragma once

#include <optional>

#include "qiv/ui/serve/http_request.hpp"
#include "qiv/ui/serve/routes.hpp"

namespace qiv::ui {

// The route's answer, or its body route for a POST the setup takes; none
// when the path is none of these routes.
std::optional<HeadStep> connection_head(const RouteContext& cx, const HttpRequest& request, const Admission& admission);

// POST .../connections/<provider>/authorizations and .../authorizations/<id>/code
// with their body read.
RouteOutcome connection_body(const RouteContext& cx, const HttpRequest& request);

}  // namespace qiv::ui

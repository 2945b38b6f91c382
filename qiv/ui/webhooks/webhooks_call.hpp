// What a webhook's call reaches of the host: a chat's call, widened with the
// webhook state and the host's own notices (the saved secrets that do not
// open are told there). Built implicitly from the call's context or the
// host, in webhooks_call.cpp, the one file of webhooks/ that sees either
// whole.
#pragma once

#include <memory>

#include "qiv/ui/host/chat_call.hpp"

namespace qiv {
template <typename T>
class Guarded;  // qiv/core/sync.hpp
}

namespace qiv::ui {

class Host;
class HostNotices;
struct CallContext;
struct WebhookState;

struct WebhooksCall : ChatCall {
  WebhooksCall(const CallContext& call);  // implicit: a call's context passes where a webhook's call is taken
  WebhooksCall(Host& host);               // implicit, as for a call's context

  // The webhook listeners, credentials and intake state, made on their first
  // use (webhook_state.hpp).
  Guarded<std::shared_ptr<WebhookState>>& webhooks;
  HostNotices& notices;  // what the host tells the person of itself (host_notices.hpp)
};

}  // namespace qiv::ui

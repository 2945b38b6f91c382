/*
 * Builds the webhook call's view by binding references, going through a CallContext for a Host.
 */
#include "qiv/ui/webhooks/webhooks_call.hpp"

#include "qiv/ui/host/call_context.hpp"

namespace qiv::ui {

WebhooksCall::WebhooksCall(const CallContext& call)
    : ChatCall(call), webhooks(call.webhooks), notices(call.notices) {}

WebhooksCall::WebhooksCall(Host& host) : WebhooksCall(CallContext(host)) {}

}  // namespace qiv::ui

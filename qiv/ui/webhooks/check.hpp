// The check of a webhook connection (the resource operation webhook_probe):
// one signed preview with a fresh challenge, sent to the draft connection's
// address once that address can lead only to this runtime's own listener, a
// public base this runtime serves, or public internet addresses; the reply
// must echo the challenge, signed with the same credential.
//
//   auto endpoint = webhook_check(call, orch, "wh-…", "hc-…", stop);
//   endpoint->draft.availability;   // local over loopback, else verified
//
// Every failure after the endpoint was found and its draft matched is
// recorded on the draft (`pending`, no verification time). The exchange has
// no proxy, follows no redirect, reaches only the addresses that were
// checked (pinned, so no second lookup can lead elsewhere), reads at most
// 8,192 reply bytes and ends after 8 seconds.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/tools/web/private_address.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/webhooks/webhooks_call.hpp"

namespace qiv::orchestrate {
class Orchestrator;
}

namespace qiv::ui {

[[nodiscard]] std::expected<orchestrate::WebhookEndpoint, UiError> webhook_check(const WebhooksCall& call,
                                                                                 orchestrate::Orchestrator& orch,
                                                                                 std::string_view endpoint,
                                                                                 std::string_view connection,
                                                                                 std::stop_token stop);

// Whether an address may be reached for a public connection: IPv4 outside
// the special ranges, IPv6 only inside 2000::/3 and outside its special
// blocks (IPv4-mapped addresses are not public).
bool webhook_address_is_public(const tools::web::IpAddress& address);

// The check's outcome written onto the endpoint, in one guarded transaction;
// NotAllowed "the webhook connection changed before verification" when its
// draft was replaced meanwhile, the store's failure as Store.
[[nodiscard]] std::expected<orchestrate::WebhookEndpoint, orchestrate::OrchError> webhook_record_verified(
    orchestrate::Orchestrator& orch, std::string_view endpoint, std::string_view connection, bool loopback);
[[nodiscard]] std::expected<orchestrate::WebhookEndpoint, orchestrate::OrchError> webhook_record_unverified(
    orchestrate::Orchestrator& orch, std::string_view endpoint, std::string_view connection);

}  // namespace qiv::ui

// Configuring the webhook connection of an automation: one guarded
// transaction that gives the automation's endpoint a new draft connection and
// keeps a receipt under the set-up's id, so the same request repeated answers
// the same receipt and writes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

// Built by the caller: the ids are webhook_connection_id (setup),
// webhook_endpoint_id (endpoint) and webhook_setup_digest (digest) of the
// request's own values; `max_per_hour` is checked by the caller.
struct WebhookSetupRequest {
  std::string digest;
  std::string url;
  std::string setup;
  std::string automation;
  std::uint64_t expected_revision = 0;
  std::uint32_t max_per_hour = 0;
  std::string endpoint;
  std::string project;
  std::string request;
};

// The receipt of the set-up: the one kept under the set-up id when there is
// one ("this setup request already names another connection" when its
// digest differs), else a new one after the endpoint's draft connection is
// replaced (a new endpoint starts disabled, its account its own id) and the
// definition names the endpoint. The definition's current revision must be
// the expected one and started by a webhook: "save the current webhook
// revision before configuring its connection".
[[nodiscard]] std::expected<WebhookSetupReceipt, OrchError> store_setup_webhook_tx(store::Store& store,
                                                                                  const WebhookSetupRequest& request,
                                                                                  std::uint64_t now_ms);

}  // namespace qiv::orchestrate

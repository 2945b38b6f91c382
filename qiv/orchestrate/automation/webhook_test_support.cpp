/*
 * Takes a saved automation to an active webhook by calling the store and activation functions
 * directly. The setup request is stored first, because the transaction after it must find the
 * endpoint record; that transaction marks the draft connection verified, and only then is the
 * automation prepared and activated. The first step that fails ends the run and its error is
 * returned.
 */
#include "qiv/orchestrate/automation/webhook_test_support.hpp"

#include "qiv/orchestrate/automation/activations.hpp"
#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/webhook_setup.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate::testing {

std::expected<LocalWebhook, OrchError> activate_local_webhook(Orchestrator& orch, std::string_view automation,
                                                              std::uint32_t max_per_hour, std::uint64_t now_ms) {
  const std::string& project = orch.project_id();
  WebhookSetupRequest r;
  r.project = project;
  r.automation = std::string(automation);
  r.request = "setup-1";
  r.setup = webhook_connection_id(project, automation, r.request);
  r.endpoint = webhook_endpoint_id(project, automation);
  r.expected_revision = 1;
  r.url = "http://127.0.0.1:4000/webhooks/v1/" + r.endpoint;
  r.max_per_hour = max_per_hour;
  // The digest is taken over the same automation, revision, URL and hourly limit that the request
  // carries, so those fields must be final before this line.
  r.digest = webhook_setup_digest(automation, 1, r.url, max_per_hour);
  QIV_TRY(store_setup_webhook_tx(orch.store(), r, now_ms));
  QIV_TRY(store::store_guarded_txn(orch.store(), project, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto endpoint = QIV_TRY(stored_record<WebhookEndpoint>(tx, kWebhookKind, r.endpoint));
    if (!endpoint) return orch_refused("the webhook endpoint was not stored");
    endpoint->draft.availability = WebhookAvailability::local;
    endpoint->draft.verified_ms = now_ms;
    return store_record(tx, kWebhookKind, r.endpoint, *endpoint, false);
  }));
  auto prepared = QIV_TRY(prepare_automation(orch, orchestrator_authority_services(orch), std::string(automation), 1));
  // Activation names the preparation by the id and digest just returned, which ties it to that one
  // result.
  QIV_TRY(activate_automation(orch, std::string(automation), prepared.value.id, prepared.value.digest));
  return LocalWebhook{r.endpoint, r.setup};
}

}  // namespace qiv::orchestrate::testing

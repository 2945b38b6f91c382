/*
 * Records the setup of a webhook connection for an automation, in one guarded transaction of the
 * project. A receipt already kept under the setup id answers a repeated request; otherwise the
 * automation's revision is checked, the endpoint is created or given a new draft, the definition
 * is pointed at it and a receipt is stored. The connection is only a pending draft here: nothing
 * in this step enables the endpoint or makes the draft active.
 */
#include "qiv/orchestrate/records/webhook_setup.hpp"

#include <variant>

#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kUnavailable = "the webhook is unavailable";

}  // namespace

std::expected<WebhookSetupReceipt, OrchError> store_setup_webhook_tx(store::Store& store,
                                                                    const WebhookSetupRequest& request,
                                                                    std::uint64_t now_ms) {
  return store::store_guarded_txn(
      store, request.project, [&](store::StoreTxn& tx) -> std::expected<WebhookSetupReceipt, OrchError> {
        // Comes before the revision check, so repeating a finished request returns its first
        // receipt even if the automation has changed since. The digest tells a repeat from a
        // different request that reuses the setup id, which is refused.
        if (auto kept = QIV_TRY(stored_record<WebhookSetupReceipt>(tx, kWebhookSetupKind, request.setup))) {
          if (kept->digest != request.digest) return orch_refused("this setup request already names another connection");
          return std::move(*kept);
        }
        auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, request.automation));
        if (!definition) return orch_refused(std::string(kUnavailable));
        const Revision current = QIV_TRY(automation_revision_check(tx, request.automation, definition->revision));
        // The caller must have seen the current revision, and that revision must have a webhook
        // trigger. With the definition at revision 4, a request expecting 3 is refused.
        if (definition->revision != request.expected_revision ||
            !std::holds_alternative<WebhookTrigger>(current.draft.trigger)) {
          return orch_refused("save the current webhook revision before configuring its connection");
        }
        WebhookConnection connection{request.setup, request.url, request.max_per_hour, WebhookAvailability::pending,
                                     std::nullopt};
        auto endpoint = QIV_TRY(stored_record<WebhookEndpoint>(tx, kWebhookKind, request.endpoint));
        if (!endpoint) {
          // A new endpoint starts disabled with no active connection, and its own id serves as its
          // account.
          endpoint = WebhookEndpoint{.id = request.endpoint,
                                     .project = request.project,
                                     .automation = request.automation,
                                     .account = request.endpoint,
                                     .draft = connection,
                                     .active = std::nullopt,
                                     .active_since_ms = 0,
                                     .enabled = false,
                                     .created_ms = now_ms,
                                     .updated_ms = now_ms};
        } else {
          // An existing endpoint cannot be taken over by another project or automation. The
          // refusal uses the same words as a missing definition, so it does not reveal which case
          // applied.
          if (endpoint->project != request.project || endpoint->automation != request.automation) {
            return orch_refused(std::string(kUnavailable));
          }
          // Only the draft and the update time change, so an endpoint already in use keeps its
          // active connection, enabled flag and creation time.
          endpoint->draft = connection;
          endpoint->updated_ms = now_ms;
        }
        QIV_TRY(store_record(tx, kWebhookKind, request.endpoint, *endpoint, false));
        definition->webhook = request.endpoint;
        definition->updated_ms = now_ms;
        QIV_TRY(store_record(tx, kDefinitionKind, request.automation, *definition, false));
        // The connection can be moved from here because the endpoint took its own copy in either
        // branch above.
        WebhookSetupReceipt receipt{request.endpoint, request.request, request.digest, std::move(connection), now_ms};
        QIV_TRY(store_record(tx, kWebhookSetupKind, request.setup, receipt, true));
        return receipt;
      });
}

}  // namespace qiv::orchestrate

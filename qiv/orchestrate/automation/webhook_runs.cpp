/*
 * Turns a verified webhook delivery into a run, or finds the run that the same event already
 * started. The transaction derives the run id from the project, automation and origin, looks for a
 * stored run, and only then checks activation and pause. It gives back either that run or a
 * prepared start, which start_webhook_run passes on to admit_run after the transaction has ended.
 * Keeping the lookup ahead of the state checks is what lets a sender repeat an event at any time.
 */
#include "qiv/orchestrate/automation/webhook_runs.hpp"

#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::string_view kUnavailable = "the webhook is unavailable";

}  // namespace

std::expected<WebhookRunPrepared, OrchError> webhook_run_txn(store::Store& store, std::string_view project,
                                                             const WebhookRunRequest& request) {
  return store::store_guarded_txn(
      store, project, [&](store::StoreTxn& tx) -> std::expected<WebhookRunPrepared, OrchError> {
        const auto endpoint = QIV_TRY(webhook_endpoint_load(tx, request.endpoint));
        // Only the active connection counts. A draft from a later setup has another id and is
        // refused here until it is promoted.
        if (!endpoint.active || endpoint.active->id != request.connection) {
          return orch_refused("the verified webhook credential is no longer active");
        }
        const RunOrigin origin = WebhookOrigin{endpoint.id, "webhook", endpoint.account, request.event};
        // The identity is checked before it is digested, so an event name that is too long is
        // refused before any run is looked up.
        QIV_TRY(run_origin_check_identity(origin));
        const auto id = execution_id_digest(project, endpoint.automation, origin);
        // The digest of a webhook origin leaves the revision out, so a run
        // made under an earlier activation is recognised again.
        const auto digest = execution_input_digest(endpoint.automation, 0, origin, request.inputs);
        if (auto earlier = QIV_TRY(stored_record<Run>(tx, kRunKind, id))) {
          // The same event with other inputs gives the same id but another digest. Answering with
          // the earlier run would hide that the new inputs were never used.
          if (earlier->input_digest != digest) return orch_refused("this event identity already names another input");
          return WebhookRunPrepared{std::move(*earlier)};
        }
        // The bound is strict: with an activation at 1000, an event stamped 1000 is refused and
        // one stamped 1001 goes on.
        if (request.at <= endpoint.active_since_ms) return orch_refused("this event predates the current activation");
        const auto definition = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, endpoint.automation));
        if (!definition) return orch_refused(std::string(kUnavailable));
        // Both switches must be on: the definition's, and the endpoint's own, which
        // webhook_disable clears.
        if (!definition->enabled || !endpoint.enabled) return orch_refused("this webhook is paused");
        if (!definition->activation) return orch_refused(std::string(kUnavailable));
        auto activation = QIV_TRY(stored_record<PreparedActivation>(tx, kActivationKind, *definition->activation));
        if (!activation) return orch_refused(std::string(kUnavailable));
        if (activation->value.phase != ActivationPhase::active) return orch_refused("the activation was revoked");
        PreparedStart start;
        start.origin = origin;
        start.automation = endpoint.automation;
        // The revision is read before the activation record is moved into the start on the next
        // line; the reverse order would read a moved-from record.
        start.revision = activation->value.revision;
        start.prepared = std::move(*activation);
        start.inputs = request.inputs;
        // The admission checks that the event came after the activation and
        // through the connection the activation froze.
        start.verified_connection = VerifiedConnection{request.connection, request.at};
        return WebhookRunPrepared{std::move(start)};
      });
}

std::expected<WebhookRunStart, OrchError> start_webhook_run(Orchestrator& orch, const WebhookRunRequest& request) {
  auto prepared = QIV_TRY(webhook_run_txn(orch.store(), orch.project_id(), request));
  if (auto* earlier = std::get_if<Run>(&prepared)) return WebhookRunStart{std::move(*earlier), true};
  auto admitted = QIV_TRY(admit_run(orch, std::get<PreparedStart>(prepared)));
  // Another delivery of the event may be admitted between the transaction and this call. The
  // admission then creates no work, and the result is reported as a duplicate.
  return WebhookRunStart{std::move(admitted.run), !admitted.work_created};
}

std::expected<void, OrchError> log_webhook_delivery(Orchestrator& orch, std::string_view endpoint,
                                                    const WebhookDelivery& delivery) {
  return webhook_log_append_tx(orch.store(), orch.project_id(), endpoint, delivery);
}

}  // namespace qiv::orchestrate

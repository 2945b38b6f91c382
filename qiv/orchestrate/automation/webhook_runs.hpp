// Runs started by verified webhook deliveries, and the endpoint's delivery
// log as the intake writes it.
//
//   auto started = start_webhook_run(orch, {endpoint, connection, "order.paid", at_ms, inputs});
//   started->run.id; started->duplicate;      // the same event names the same run
//
// The run's identity is the webhook origin {endpoint, "webhook", account,
// event}: the sender's timestamp is not part of it. A repeated event with the
// same inputs answers its run before any pause, activation or quota is looked
// at, so repeats never spend an admission. Refusals are sentences for the
// person (OrchError refusals); the intake answers those of an admission
// limit (is_admission_limit) 429 and the rest 409.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <variant>

#include "qiv/orchestrate/automation/run_admission.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/webhook_log.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

class Orchestrator;

struct WebhookRunRequest {
  std::string endpoint;
  std::string connection;  // the verified connection's id
  std::string event;
  std::uint64_t at = 0;  // the verified timestamp
  std::map<std::string, InputValue> inputs;
};

struct WebhookRunStart {
  Run run;
  bool duplicate = false;
};

// The run an earlier delivery of the event started, or a new run prepared
// under the automation's active activation; writes nothing.
using WebhookRunPrepared = std::variant<Run, PreparedStart>;
[[nodiscard]] std::expected<WebhookRunPrepared, OrchError> webhook_run_txn(store::Store& store,
                                                                          std::string_view project,
                                                                          const WebhookRunRequest& request);

// webhook_run_txn, then a prepared run through admit_run; a run the admission
// found already admitted is a duplicate too.
[[nodiscard]] std::expected<WebhookRunStart, OrchError> start_webhook_run(Orchestrator& orch,
                                                                         const WebhookRunRequest& request);

// One entry appended to the endpoint's log in the orchestrator's project.
[[nodiscard]] std::expected<void, OrchError> log_webhook_delivery(Orchestrator& orch, std::string_view endpoint,
                                                                 const WebhookDelivery& delivery);

}  // namespace qiv::orchestrate

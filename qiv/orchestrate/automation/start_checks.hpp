// Checks a start of an automation by hand passes, and what the automation
// list shows of one automation. All run inside the caller's guarded
// transaction and write nothing.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

// The given inputs against those the revision declares: at most 32, each
// declared and of its port, every required one given, file ids and texts
// bounded, 262144 bytes of compact text in all.
[[nodiscard]] std::expected<void, OrchError> automation_inputs_check(const Revision& revision,
                                                                     const std::map<std::string, InputValue>& inputs);

// How far the webhook connection of a switched-on automation was checked;
// none when the automation is off or has no webhook in force.
[[nodiscard]] std::expected<std::optional<WebhookAvailability>, OrchError> automation_webhook_availability(
    store::StoreTxn& tx, const Definition& definition);

struct AutomationSummary {
  Definition definition;
  std::optional<Revision> active;
  Revision current;
  std::optional<StartReceipt> receipt;
  std::optional<ManualStart> pending;
  std::optional<WebhookAvailability> webhook;
};

// Everything the list shows of one automation; a missing or changed
// revision fails it.
[[nodiscard]] std::expected<AutomationSummary, OrchError> automation_summary_read(store::StoreTxn& tx,
                                                                                  const Definition& definition);

}  // namespace qiv::orchestrate

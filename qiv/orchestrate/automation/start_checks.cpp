/*
 * Compares the inputs given for an automation start with what the revision declares, and gathers
 * the stored facts that make up the summary of one automation. The input check works on its
 * arguments alone. The two readers go through the caller's transaction, and the summary calls the
 * webhook reader as one of its steps, so all parts of a summary come from the same transaction.
 * The first read that fails ends the call with its error.
 */
#include "qiv/orchestrate/automation/start_checks.hpp"

#include <utility>

#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"

namespace qiv::orchestrate {

namespace {

}  // namespace

std::expected<void, OrchError> automation_inputs_check(const Revision& revision,
                                                       const std::map<std::string, InputValue>& inputs) {
  if (inputs.size() > 32) return orch_refused("too many automation inputs");
  const auto& declared = revision.draft.inputs;
  for (const auto& input : declared) {
    const auto given = inputs.find(input.name);
    if (given == inputs.end()) {
      if (input.required) return orch_refused("input " + input.name + " is required");
      continue;
    }
    // A value holds either text or files, so one comparison catches both mismatches: text given
    // for another port and files given for a text port.
    const bool is_text = std::holds_alternative<TextInput>(given->second);
    if (is_text != (input.port == Port::text)) return orch_refused("input " + input.name + " has another type");
  }
  // The loop above starts from the declarations and cannot see extra names. This one starts from
  // the given inputs to find them.
  for (const auto& [name, value] : inputs) {
    bool known = false;
    for (const auto& input : declared) known = known || input.name == name;
    if (!known) return orch_refused("input " + name + " is not declared");
    if (const auto* files = std::get_if<FilesInput>(&value)) {
      if (files->ids.size() > 32) return orch_refused("file inputs need bounded artifact references");
      for (const auto& id : files->ids)
        if (!is_bounded_text(id, 128)) return orch_refused("file inputs need bounded artifact references");
    } else if (std::get<TextInput>(value).value.size() > 64000) {
      return orch_refused("a text input is too long");
    }
  }
  // The limits on single values do not bound the whole: 32 texts of 64000 bytes come to 2048000
  // bytes, so the written form is measured as well.
  if (rec::write_text(inputs).size() > 262144) return orch_refused("the automation inputs are too large");
  return {};
}

std::expected<std::optional<WebhookAvailability>, OrchError> automation_webhook_availability(
    store::StoreTxn& tx, const Definition& definition) {
  // The endpoint is not read for a switched-off automation, so a failing endpoint read cannot fail
  // its summary.
  if (!definition.enabled || !definition.webhook) return std::nullopt;
  const auto endpoint = QIV_TRY(webhook_endpoint_load(tx, *definition.webhook));
  if (!endpoint.enabled || !endpoint.active) return std::nullopt;
  return endpoint.active->availability;
}

std::expected<AutomationSummary, OrchError> automation_summary_read(store::StoreTxn& tx,
                                                                    const Definition& definition) {
  std::optional<Revision> active;
  if (definition.active_revision)
    active = QIV_TRY(automation_revision_check(tx, definition.id, *definition.active_revision));
  auto receipt = QIV_TRY(stored_record<StartReceipt>(tx, kStartReceiptKind, definition.id));
  auto pending = QIV_TRY(stored_record<ManualStart>(tx, kManualStartKind, definition.id));
  auto webhook = QIV_TRY(automation_webhook_availability(tx, definition));
  auto current = QIV_TRY(automation_revision_check(tx, definition.id, definition.revision));
  return AutomationSummary{definition,         std::move(active),  std::move(current),
                           std::move(receipt), std::move(pending), webhook};
}

}  // namespace qiv::orchestrate

/*
 * Turns a draft into a new stored revision at most once per request key. prepare checks the draft
 * and derives a digest of the request and a receipt id from its key; save_automation answers a
 * known receipt straight away, and otherwise save_txn looks again inside the transaction and
 * writes revision, definition and receipt together. Cancelling follows the same preparation and
 * stores a record without a receipt under the same id, which a later save finds and refuses. The
 * event goes out only after the transaction has succeeded.
 */
#include "qiv/orchestrate/automation/saving.hpp"

#include <limits>
#include <set>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/automation/draft_validation.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/orchestrate/records/draft_check.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

bool bounded_key(std::string_view key) { return !key.empty() && key.size() <= 256; }

// The earlier answer of a request key: the receipt, none when the key is
// unused, or the refusal of a key used otherwise.
std::expected<std::optional<SaveReceipt>, OrchError> earlier_save(const std::optional<Saved>& saved,
                                                                  std::string_view digest) {
  if (!saved) return std::nullopt;
  // The digest is compared before the cancellation, so another edit under a cancelled key is told
  // of the mismatch, not of the cancellation.
  if (saved->digest != digest) return orch_refused("this save request already names another edit");
  if (!saved->receipt) return orch_refused("this save request was cancelled");
  return saved->receipt;
}

// What a request comes to once its draft is checked. prepare leaves adoption empty;
// save_automation fills it when the request adopts a schedule, and cancelling does not need it.
struct Prepared {
  Draft draft;
  std::string digest;
  std::string receipt_id;
  std::optional<PreparedAdoption> adoption;
};

// Moves the draft out of the request, so callers must use prepared.draft from here on. The digest
// covers the checked draft, so two drafts that normalise to the same one count as the same edit.
std::expected<Prepared, OrchError> prepare(Orchestrator& orch, SaveRequest& request) {
  Prepared prepared;
  prepared.draft = QIV_TRY(automation_definition_check(std::move(request.draft), orch.now_ms()));
  prepared.digest = save_request_digest(request.automation, request.expected, prepared.draft, request.legacy);
  prepared.receipt_id = save_receipt_id(orch.project_id(), request.request);
  return prepared;
}

std::expected<SaveReceipt, OrchError> save_txn(store::StoreTxn& tx, Orchestrator& orch, const SaveRequest& request,
                                               Prepared& prepared) {
  // Looked up again although save_automation has just done so: a save or cancellation with the
  // same key may have landed in between, and only this read shares a transaction with the writes
  // below.
  auto saved = QIV_TRY(stored_record<Saved>(tx, kSaveReceiptKind, prepared.receipt_id));
  if (auto earlier = QIV_TRY(earlier_save(saved, prepared.digest))) return std::move(*earlier);
  const std::uint64_t now = orch.now_ms();
  Definition definition;
  if (request.automation) {
    auto stored = QIV_TRY(stored_record<Definition>(tx, kDefinitionKind, *request.automation));
    if (!stored) return orch_refused("the automation is unavailable");
    // A save of an existing automation must name the revision it was edited from. With revision 2
    // stored, an expected 1 is refused, and so is a missing one, so no edit silently replaces
    // another.
    if (stored->project != orch.project_id() || stored->id != *request.automation || !request.expected ||
        *request.expected != stored->revision) {
      return orch_refused("the automation changed; reload before saving");
    }
    definition = std::move(*stored);
  } else {
    if (request.expected) return orch_refused("a new automation has no prior revision");
    // Dropping the three characters of "as-" leaves the digits, so "as-12ab" would give "a-12ab".
    // The id follows from project and request key alone.
    definition.id = "a-" + prepared.receipt_id.substr(3);
    definition.project = orch.project_id();
    definition.created_ms = definition.updated_ms = now;
  }
  std::optional<LegacyPolicies> legacy;
  if (prepared.adoption) {
    // The adoption was read before this transaction began, so it is checked again here against the
    // state being written.
    QIV_TRY(adoption_check_txn(tx, *prepared.adoption, definition, request.automation.has_value()));
    // Without a new adoption, the policies of the latest revision carry over to the next one. A
    // new automation is still at revision 0 and has none to carry.
    legacy = prepared.adoption->policies;
  } else if (definition.revision > 0) legacy = QIV_TRY(automation_revision_check(tx, definition.id, definition.revision)).legacy;
  if (legacy) {
    const auto& steps = prepared.draft.steps;
    const auto* agent = steps.empty() ? nullptr : std::get_if<AgentAction>(&steps.front().action);
    // The policies are tied to a step by its id, so that step must stay first, keep its id and
    // still target an agent. Renaming the automation passes; changing the step's id from "s1" to
    // "s0" does not.
    if (agent == nullptr || steps.front().id != legacy->step || !std::holds_alternative<AgentTarget>(agent->target)) {
      return orch_refused("keep the original agent step first to preserve this schedule's task policies");
    }
  }
  // Checked before the increment, which would otherwise wrap round to 0.
  if (definition.revision == std::numeric_limits<std::uint64_t>::max()) return orch_refused("the revision limit was reached");
  // The first save goes from 0 to 1. enabled and active_revision are left as they were, so saving
  // does not by itself switch the automation to the new revision.
  definition.revision += 1;
  definition.updated_ms = now;

  Revision revision{std::move(legacy), definition.id, definition.revision, "", std::move(prepared.draft), now};
  // Taken once the policies and draft are in place, since both are moved into the revision above.
  revision.digest = revision_content_digest(revision);
  SaveReceipt receipt{definition.id, definition.revision, revision.digest};
  // The three records stand or fall together: a stored receipt means that its revision exists and
  // that the definition was raised to it.
  QIV_TRY(store_record(tx, kRevisionKind, revision_record_id(definition.id, definition.revision), revision, true));
  QIV_TRY(store_record(tx, kDefinitionKind, definition.id, definition, false));
  QIV_TRY(store_record(tx, kSaveReceiptKind, prepared.receipt_id, Saved{prepared.digest, receipt}, true));
  return receipt;
}

}  // namespace

std::expected<Draft, OrchError> automation_definition_check(Draft draft, std::uint64_t now_ms) {
  if (draft.steps.size() > 8 || draft.inputs.size() > 32 || draft.authority.actions.size() > 128) {
    return orch_refused("the draft exceeds its step, input or permission limit");
  }
  // An unfinished draft may be saved without a name, but not with one that
  // no finished draft could have: a name is shown wherever the automation
  // is listed.
  if (draft.name.size() > kAutomationNameMax || has_control_char(draft.name)) {
    return orch_refused(kAutomationNameRule);
  }
  std::set<std::string_view> ids;
  for (const auto& step : draft.steps) {
    // insert reports false for an id already seen, which is how duplicates are caught. The set
    // holds views into draft.steps, so the steps must not change while it is in use.
    if (!is_identifier(step.id) || !ids.insert(step.id).second || step_action_inputs(step.action).size() > 32) {
      return orch_refused("draft steps need unique bounded identifiers and at most 32 bindings");
    }
  }
  auto text = rec::try_write_text(draft);
  if (!text) return std::unexpected(orch_json_error(std::move(text).error().message));
  // The limit is 256 KiB of written JSON, counted in bytes.
  if (text->size() > 262144) return orch_refused("the automation definition is too large");
  if (auto checked = validate_draft(draft, now_ms)) return std::move(*checked);
  return draft;
}

std::string save_request_digest(const std::optional<std::string>& automation,
                                const std::optional<std::uint64_t>& expected, const Draft& checked,
                                const std::optional<LegacyAdoption>& adoption) {
  // Absent values are written as null so that each item keeps its place: a new automation gives
  // [null,null,draft], an edit of revision 3 gives [id,3,draft].
  Json covered = Json::array({automation ? Json(*automation) : Json(nullptr),
                              expected ? Json(*expected) : Json(nullptr), rec::write_value(checked)});
  if (!adoption) return prefixed_digest("v1:", covered);
  covered.push_back(rec::write_value(*adoption));
  return prefixed_digest("v2:", covered);
}

std::string save_receipt_id(std::string_view project, std::string_view request) {
  // Hashing an array keeps the border between the two parts. Joined as plain text, "p1" with "2x"
  // and "p12" with "x" would both read "p12x" and share a receipt.
  return prefixed_digest("as-", Json::array({std::string(project), std::string(request)}));
}

std::expected<SaveReceipt, OrchError> save_automation(Orchestrator& orch, SaveRequest request) {
  if (!bounded_key(request.request)) return orch_refused("saving needs a bounded request key");
  auto prepared = QIV_TRY(prepare(orch, request));
  auto stored = QIV_TRY(orch_store(store::store_record_get(orch.store(), kSaveReceiptKind, prepared.receipt_id)));
  if (stored) {
    auto saved = QIV_TRY(read_record_as<Saved>(*stored));
    if (auto earlier = QIV_TRY(earlier_save(saved, prepared.digest))) return std::move(*earlier);
  }
  // Read only after the repeat check, so a repeated adopting save gets its receipt even if the
  // schedule has changed since.
  if (request.legacy) {
    prepared.adoption = QIV_TRY(legacy_policies_from_schedule(orch.store(), orch.project_id(), *request.legacy));
  }
  SaveReceipt receipt = QIV_TRY(store::store_guarded_txn(orch.store(), orch.project_id(), [&](store::StoreTxn& tx) {
    return save_txn(tx, orch, request, prepared);
  }));
  orch.events().emit(ev::Automation{receipt.automation, std::nullopt});
  return receipt;
}

std::expected<std::optional<SaveReceipt>, OrchError> cancel_automation_save(Orchestrator& orch, SaveRequest request) {
  if (!bounded_key(request.request)) return orch_refused("cancelling a save needs its bounded request key");
  auto prepared = prepare(orch, request);
  if (!prepared) return std::nullopt;  // a draft the save check refuses was never stored
  return store::store_guarded_txn(
      orch.store(), orch.project_id(), [&](store::StoreTxn& tx) -> std::expected<std::optional<SaveReceipt>, OrchError> {
        // The lookup and the write below share one transaction, so a save cannot land between
        // finding no record and storing the cancellation.
        auto saved = QIV_TRY(stored_record<Saved>(tx, kSaveReceiptKind, prepared->receipt_id));
        if (!saved) {
          // A record with a digest but no receipt marks the key as cancelled; earlier_save refuses
          // a save that finds it.
          QIV_TRY(store_record(tx, kSaveReceiptKind, prepared->receipt_id, Saved{prepared->digest, std::nullopt}, true));
          return std::nullopt;
        }
        if (saved->digest != prepared->digest) return orch_refused("this save request names another edit");
        // Empty when the key was cancelled before, so repeating a cancellation gives the same
        // answer as the first.
        return saved->receipt;
      });
}

}  // namespace qiv::orchestrate

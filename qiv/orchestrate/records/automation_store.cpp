// Digests, ids and store reads of automation records.
#include <utility>

#include "qiv/core/digest.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv::orchestrate {

// The revision digest goes in first, so the same selections, agents and descriptors give another
// digest under another revision. The order of the parts is part of the result.
std::string activation_grant_digest(const Activation& activation, std::string_view revision_digest) {
  Json parts = Json::array();
  parts.push_back(std::string(revision_digest));
  parts.push_back(rec::write_value(activation.selections));
  parts.push_back(rec::write_value(activation.agents));
  parts.push_back(rec::write_value(activation.descriptors));
  // This slot is filled even without a webhook, by a default Json value, so the array always has
  // five elements.
  parts.push_back(activation.webhook ? rec::write_value(*activation.webhook) : Json());
  return prefixed_digest("v2:", parts);
}

// The id is derived, not stored: the same project and automation give the same id again. Hashing
// an array keeps the boundary between the names, so "ab", "c" and "a", "bc" are different inputs.
std::string webhook_endpoint_id(std::string_view project, std::string_view automation) {
  return prefixed_digest("wh-", Json::array({std::string(project), std::string(automation)}));
}

// The request is hashed too, so a repeated request gets the same id and a new request for the same
// automation gets another.
std::string webhook_connection_id(std::string_view project, std::string_view automation, std::string_view request) {
  return prefixed_digest("hc-", Json::array({std::string(project), std::string(automation), std::string(request)}));
}

std::string webhook_setup_digest(std::string_view automation, std::uint64_t expected_revision, std::string_view url,
                                 std::uint32_t max_per_hour) {
  return prefixed_digest("v1:",
                         Json::array({std::string(automation), expected_revision, std::string(url), max_per_hour}));
}

std::expected<std::optional<WebhookEndpoint>, OrchError> webhook_endpoint_find(store::StoreTxn& tx,
                                                                               std::string_view id) {
  auto endpoint = QIV_TRY(stored_record<WebhookEndpoint>(tx, kWebhookKind, id));
  // A record whose own id differs from the one asked for counts as absent, not as an error; only a
  // failed read returns an error.
  if (!endpoint || endpoint->id != id) return std::nullopt;
  return endpoint;
}

std::expected<WebhookEndpoint, OrchError> webhook_endpoint_load(store::StoreTxn& tx, std::string_view id) {
  auto endpoint = QIV_TRY(webhook_endpoint_find(tx, id));
  if (!endpoint) return std::unexpected(orch_refusal("the webhook is unavailable"));
  return std::move(*endpoint);
}

std::string revision_content_digest(const Draft& draft, const std::optional<LegacyPolicies>& legacy) {
  // Without legacy policies the seal is the draft's own digest.
  if (!legacy) return draft_digest(draft);
  // "[" draft "," legacy "]": the compact text of the pair.
  std::string text = "[";
  // These bytes are hashed as they stand, and automation_revision_check recomputes them, so a
  // change to the brackets, comma or order would make stored revisions with legacy policies fail
  // their check.
  rec::append_text(text, draft);
  text += ',';
  rec::append_text(text, *legacy);
  text += ']';
  return "v2:" + blake3_hex(text);
}

// Automation "a" with number 12 gives "a/12". The number is not padded, so as text "a/12" sorts
// before "a/2".
std::string revision_record_id(std::string_view automation, std::uint64_t number) {
  return std::string(automation) + "/" + std::to_string(number);
}

std::expected<Revision, OrchError> automation_revision_check(store::StoreTxn& tx, std::string_view automation,
                                                           std::uint64_t number) {
  auto stored = QIV_TRY(stored_record<Revision>(tx, kRevisionKind, revision_record_id(automation, number)));
  if (!stored) return std::unexpected(orch_refusal("the automation revision is unavailable"));
  auto& revision = *stored;
  // The seal is recomputed from the draft and legacy policies that were read, so a change to
  // either is caught here; created_ms is not covered by it.
  if (revision.automation != automation || revision.number != number ||
      revision.digest != revision_content_digest(revision))
    return std::unexpected(orch_refusal("the automation revision does not match its identity"));
  // The name is a reference into the local optional, so without the move the whole revision would
  // be copied.
  return std::move(revision);
}

std::string new_run_question_id() {
  std::string hex;
  for (const char c : new_uuid_v4())
    if (c != '-') hex += c;
  return "aq-" + hex;
}

// Binding the step and revision digest means that the same action asked by another step, or under
// another revision, has a different digest.
std::string run_question_digest(std::string_view revision_digest, std::string_view step,
                                const runtime::ApprovalRequest& action) {
  return prefixed_digest("v1:", Json::array({std::string(revision_digest), std::string(step), rec::write_value(action)}));
}

std::string run_question_digest(std::string_view revision_digest, std::string_view step, const Output& shown) {
  return prefixed_digest("v1:", Json::array({std::string(revision_digest), std::string(step), rec::write_value(shown)}));
}

// A pid can name a new process once its owner exits; pid_start is passed along to tell the two
// apart.
bool run_owner_is_alive(const RunOwner& owner) { return process_owner_alive(owner.pid, owner.pid_start); }

}  // namespace qiv::orchestrate

// Each line here pairs with a QIV_RECORD_OUT_OF_LINE line in automation_run.hpp, so a record type
// added there needs its line here too.
QIV_RECORD_DEFINE(qiv::orchestrate::Revision);
QIV_RECORD_DEFINE(qiv::orchestrate::Definition);
QIV_RECORD_DEFINE(qiv::orchestrate::RunQuestion);
QIV_RECORD_DEFINE(qiv::orchestrate::RunOwner);
QIV_RECORD_DEFINE(qiv::orchestrate::StepExecution);
QIV_RECORD_DEFINE(qiv::orchestrate::Run);
QIV_RECORD_DEFINE(qiv::orchestrate::ManualStart);
QIV_RECORD_DEFINE(qiv::orchestrate::StartReceipt);
QIV_RECORD_DEFINE(qiv::orchestrate::SaveReceipt);
QIV_RECORD_DEFINE(qiv::orchestrate::Saved);
QIV_RECORD_DEFINE(qiv::orchestrate::Child);

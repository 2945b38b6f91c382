/*
 * Moves webhook endpoints and schedule records between their states as an automation is switched
 * on or off, and looks endpoints up by id. A change loads the record, checks it, alters the copy
 * in memory and writes it back through the caller's transaction, so a refused check comes before
 * the write. Promotion compares the endpoint with the snapshot held by the activation, so a draft
 * altered in between is not enabled. Pausing a schedule clears its next time, and a later bind
 * computes it again.
 */
#include "qiv/orchestrate/automation/triggers.hpp"

#include <algorithm>
#include <limits>

#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/schedules/describe.hpp"
#include "qiv/orchestrate/schedules/next_run.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Refuses at the largest 64-bit value, because one more step would wrap the version to 0 and make
// a newer record look older. The record is left unchanged on refusal, so call this before writing.
std::expected<void, OrchError> raise_version(ScheduleRecord& schedule) {
  if (schedule.version == std::numeric_limits<std::uint64_t>::max()) {
    return orch_refused("the schedule version limit was reached");
  }
  schedule.version += 1;
  return {};
}

std::expected<void, OrchError> write_schedule(store::StoreTxn& tx, const ScheduleRecord& schedule) {
  return orch_store(store::store_tx_record_upsert(tx, kScheduleKind, schedule.id, schedule.write_json()));
}

}  // namespace

bool webhook_freshly_verified(const WebhookConnection& connection, std::uint64_t now_ms) {
  if (connection.availability == WebhookAvailability::pending || !connection.verified_ms) return false;
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge age
  // for a verification later than now. Verified at 1'000'000, a connection is still fresh at
  // 1'300'000 (age 300'000) and no longer at 1'300'001.
  const std::uint64_t age = now_ms > *connection.verified_ms ? now_ms - *connection.verified_ms : 0;
  return age <= kWebhookFreshMs;
}

WebhookSnapshot webhook_snapshot_of(const WebhookEndpoint& endpoint) {
  // Taken from the draft, not the active connection, since the draft is what promotion puts in
  // force. The values are positional and must follow the field order of WebhookSnapshot.
  return {endpoint.id, endpoint.draft.id, endpoint.account, endpoint.draft.url, endpoint.draft.max_per_hour};
}

bool same_snapshot(const WebhookSnapshot& a, const WebhookSnapshot& b) {
  return a.endpoint == b.endpoint && a.connection == b.connection && a.account == b.account && a.url == b.url &&
         a.max_per_hour == b.max_per_hour;
}

std::expected<void, OrchError> webhook_promote(store::StoreTxn& tx, const Activation& activation,
                                               const Definition& definition, std::uint64_t now_ms) {
  if (!activation.webhook) return orch_refused("the webhook connection is not verified");
  auto endpoint = QIV_TRY(webhook_endpoint_load(tx, activation.webhook->endpoint));
  // Three separate conditions: the definition still points at this endpoint, the draft still
  // equals the snapshot, and the verification has not aged past the limit. Checking the snapshot
  // alone would let an old verification through.
  if (definition.webhook != endpoint.id || !same_snapshot(webhook_snapshot_of(endpoint), *activation.webhook) ||
      !webhook_freshly_verified(endpoint.draft, now_ms)) {
    return orch_refused("the webhook connection changed before activation");
  }
  // The draft is copied, so it stays in place beside the active connection. The time set next is
  // the boundary webhook_run_txn uses: events stamped at or before it start no new run.
  endpoint.active = endpoint.draft;
  endpoint.active_since_ms = now_ms;
  endpoint.enabled = true;
  endpoint.updated_ms = now_ms;
  return store_record(tx, kWebhookKind, endpoint.id, endpoint, false);
}

std::expected<void, OrchError> webhook_disable(store::StoreTxn& tx, std::string_view id, std::uint64_t now_ms) {
  auto endpoint = QIV_TRY(webhook_endpoint_load(tx, id));
  // The active connection and its start time stay, so a repeated delivery can still be matched to
  // its earlier run while new events are refused as paused.
  endpoint.enabled = false;
  endpoint.updated_ms = now_ms;
  return store_record(tx, kWebhookKind, endpoint.id, endpoint, false);
}

std::expected<ScheduleRecord, OrchError> schedule_bind(store::StoreTxn& tx, const Revision& revision,
                                                       Definition& definition, bool new_binding, std::uint64_t now_ms) {
  const Draft& draft = revision.draft;
  // A single required input is enough to refuse; inputs that are not required pass.
  if (std::ranges::any_of(draft.inputs, [](const Input& input) { return input.required; })) {
    return orch_refused("scheduled inputs must be supplied by explicit step bindings");
  }
  const auto* trigger = std::get_if<ScheduleTrigger>(&draft.trigger);
  if (trigger == nullptr) return orch_refused("the automation has no schedule trigger");
  const When& when = trigger->when;
  ScheduleRecord schedule;
  bool made = false;
  if (definition.schedule) {
    auto stored = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, *definition.schedule));
    if (!stored) return orch_refused("the schedule is unavailable");
    schedule = std::move(*stored);
  } else {
    TaskSpec task;
    task.objective = draft.name;
    schedule = ScheduleRecord::create(definition.project, "", std::move(task), when, now_ms);
    made = true;
  }
  // A record without a target may be taken over, and one already owned by this definition may be
  // bound again. Only a different owner is refused.
  if (schedule.target && *schedule.target != definition.id) return orch_refused("this schedule belongs to another automation");
  // Read before the flag is cleared below, because the choice of next time depends on it. Failure
  // counts are reset only on a resume; binding a running schedule again keeps them.
  const bool resumed = schedule.paused;
  if (resumed) {
    schedule.failures = 0;
    schedule.admission_failures = 0;
    schedule.admission_error.reset();
    schedule.admission_retry_ms.reset();
  }
  // A running schedule whose timing text is unchanged keeps its next time, so binding it again
  // does not shift the occurrence it is waiting for.
  if (made || (!resumed && schedule.when.write_text() == when.write_text())) {
    // A fresh record's next time was counted from now by its constructor.
    if (!schedule.next_ms) return orch_refused("the schedule has no future occurrence");
  } else {
    // Counts from the later of the last run time and now. With last_ms 5000 and a clock set back
    // to 4000 the search starts at 5000, so an occurrence already passed is not chosen again.
    const std::uint64_t from = std::max(schedule.last_ms.value_or(0), now_ms);
    schedule.next_ms = schedule_next_run_ms(when, from);
    if (!schedule.next_ms) return orch_refused("the schedule has no future occurrence");
  }
  // A fresh record keeps the timing as its constructor completed it (a
  // calendar timing without a zone takes the computer's).
  if (!made) schedule.when = when;
  schedule.says = schedule_describe(schedule.when);
  schedule.target = definition.id;
  if (new_binding) schedule.target_since_ms = now_ms;
  schedule.paused = false;
  QIV_TRY(raise_version(schedule));
  definition.schedule = schedule.id;
  QIV_TRY(write_schedule(tx, schedule));
  return schedule;
}

std::expected<ScheduleRecord, OrchError> schedule_pause_bound(store::StoreTxn& tx, std::string_view id,
                                                              std::string_view missing) {
  auto schedule = QIV_TRY(stored_record<ScheduleRecord>(tx, kScheduleKind, id));
  if (!schedule) return orch_refused(std::string(missing));
  schedule->paused = true;
  // With no next time and the paused flag set, schedule_bind must take its resume path and compute
  // a fresh time.
  schedule->next_ms.reset();
  QIV_TRY(raise_version(*schedule));
  QIV_TRY(write_schedule(tx, *schedule));
  return std::move(*schedule);
}

std::expected<std::optional<WebhookEndpoint>, OrchError> webhook_endpoint_lookup(const EndpointReader& read,
                                                                                std::string_view id) {
  // 67 is the three characters of the prefix plus 64 digits. The length is tested first, so the
  // substr below it stays in range.
  if (id.size() != 67 || !id.starts_with("wh-") || !std::ranges::all_of(id.substr(3), is_hex)) return std::nullopt;
  auto value = QIV_TRY(orch_store(read(kWebhookKind, id)));
  if (!value) return std::nullopt;
  auto endpoint = QIV_TRY(read_record_as<WebhookEndpoint>(*value));
  if (endpoint.id != id) return orch_refused("the webhook is unavailable");
  return endpoint;
}

std::expected<std::optional<WebhookEndpoint>, OrchError> webhook_endpoint_lookup(store::Store& store,
                                                                                std::string_view id) {
  // The lambda holds the store by reference, which is enough because the reader is used only
  // during this call.
  return webhook_endpoint_lookup(
      [&store](std::string_view kind, std::string_view key) { return store::store_record_get(store, kind, key); }, id);
}

}  // namespace qiv::orchestrate

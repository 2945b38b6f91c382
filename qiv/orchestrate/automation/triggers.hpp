// What switching an automation on and off does to the two records that
// carry its trigger outside the automation: the schedule record that starts
// a scheduled automation, and the webhook endpoint deliveries come through.
// Each step runs inside the caller's guarded transaction; its refusal fails
// the caller's whole transaction. The endpoint lookup stands alone.
//
//   webhook_promote        a verified, unchanged draft connection becomes the
//                          endpoint's active one; the endpoint is enabled
//   webhook_disable        the endpoint stops taking deliveries
//   schedule_bind          the automation's schedule record made or resumed
//                          on the revision's timing, owned by the automation
//   schedule_pause_bound   the record paused with no next time
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "qiv/core/json.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/store/store.hpp"

namespace qiv::store {
class StoreTxn;
}

namespace qiv::orchestrate {

// How long a verification of a webhook connection stays fresh enough to
// prepare or activate with it.
inline constexpr std::uint64_t kWebhookFreshMs = 300'000;

// Verified (`local` or `verified`, with a time) no longer than
// kWebhookFreshMs before `now_ms`; a verification after now counts as now.
[[nodiscard]] bool webhook_freshly_verified(const WebhookConnection& connection, std::uint64_t now_ms);

// The snapshot of the endpoint and its draft connection.
[[nodiscard]] WebhookSnapshot webhook_snapshot_of(const WebhookEndpoint& endpoint);
[[nodiscard]] bool same_snapshot(const WebhookSnapshot& a, const WebhookSnapshot& b);

[[nodiscard]] std::expected<void, OrchError> webhook_promote(store::StoreTxn& tx, const Activation& activation,
                                                             const Definition& definition, std::uint64_t now_ms);
[[nodiscard]] std::expected<void, OrchError> webhook_disable(store::StoreTxn& tx, std::string_view endpoint,
                                                             std::uint64_t now_ms);

// Sets the definition's `schedule` (the caller writes the definition).
// `new_binding`: the owner's time is taken anew.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> schedule_bind(store::StoreTxn& tx, const Revision& revision,
                                                                     Definition& definition, bool new_binding,
                                                                     std::uint64_t now_ms);
// `missing` is the refusal of a schedule the store no longer holds.
[[nodiscard]] std::expected<ScheduleRecord, OrchError> schedule_pause_bound(store::StoreTxn& tx, std::string_view id,
                                                                            std::string_view missing);

// A plain read of one record by kind and id, in no project's scope.
using EndpointReader =
    std::function<std::expected<std::optional<Json>, store::StoreError>(std::string_view kind, std::string_view id)>;

// The endpoint a delivery's address names: none for an id that is not "wh-"
// and 64 hexadecimal digits (nothing is read) or that is not stored; a
// stored endpoint naming another id is "the webhook is unavailable".
[[nodiscard]] std::expected<std::optional<WebhookEndpoint>, OrchError> webhook_endpoint_lookup(
    const EndpointReader& read, std::string_view id);
[[nodiscard]] std::expected<std::optional<WebhookEndpoint>, OrchError> webhook_endpoint_lookup(store::Store& store,
                                                                                              std::string_view id);

}  // namespace qiv::orchestrate

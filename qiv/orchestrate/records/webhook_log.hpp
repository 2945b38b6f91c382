// The delivery log of a webhook endpoint: the requests that reached it, how
// each was decided and the run it started or matched, oldest first, the
// newest kWebhookLogLimit kept. One row of kind automation_webhook_log under
// the endpoint's id; no row is an empty log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kWebhookLogKind = "automation_webhook_log";
inline constexpr std::size_t kWebhookLogLimit = 100;

enum class DeliveryState { preview, received, rejected, admitted, duplicate };

struct WebhookDelivery {
  std::uint64_t at_ms = 0;
  DeliveryState state = DeliveryState::received;
  std::optional<std::string> reason;  // why it was refused
  std::optional<std::string> run;     // the run it started or matched

  friend bool operator==(const WebhookDelivery&, const WebhookDelivery&) = default;
};

// Appends the delivery to the endpoint's log in one guarded transaction of
// the project, dropping the oldest beyond the limit; the endpoint must load
// (webhook_endpoint_load), and a log that does not read is refused with
// nothing written.
[[nodiscard]] std::expected<void, OrchError> webhook_log_append_tx(store::Store& store, std::string_view project,
                                                                   std::string_view endpoint,
                                                                   const WebhookDelivery& delivery);

// The endpoint's log, oldest first, in one guarded transaction that writes
// nothing.
[[nodiscard]] std::expected<std::vector<WebhookDelivery>, OrchError> webhook_log_read_tx(store::Store& store,
                                                                                         std::string_view project,
                                                                                         std::string_view endpoint);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::DeliveryState> {
  static constexpr std::string_view names[] = {"preview", "received", "rejected", "admitted", "duplicate"};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::WebhookDelivery> {
  using T = qiv::orchestrate::WebhookDelivery;
  static constexpr std::string_view name = "WebhookDelivery";
  static constexpr auto fields = Table{required("at_ms", &T::at_ms), required("state", &T::state),
                                       optional("reason", &T::reason, always), optional("run", &T::run, always)};
};

QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WebhookDelivery);

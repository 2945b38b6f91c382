/*
 * Keeps a bounded delivery log per webhook endpoint as one stored list. Both public functions open
 * a guarded transaction and go through log_of, which checks the endpoint before reading; appending
 * then trims and rewrites the whole list.
 */
#include "qiv/orchestrate/records/webhook_log.hpp"

#include "qiv/core/record_define.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/guarded_txn.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::WebhookDelivery);

namespace qiv::orchestrate {
namespace {

// Loading the endpoint first makes an unknown endpoint an error; without it, the missing log row
// would pass for an empty log.
std::expected<std::vector<WebhookDelivery>, OrchError> log_of(store::StoreTxn& tx, std::string_view endpoint) {
  QIV_TRY(webhook_endpoint_load(tx, endpoint));
  auto log = QIV_TRY(stored_record<std::vector<WebhookDelivery>>(tx, kWebhookLogKind, endpoint));
  return log ? std::move(*log) : std::vector<WebhookDelivery>{};
}

}  // namespace

std::expected<void, OrchError> webhook_log_append_tx(store::Store& store, std::string_view project,
                                                     std::string_view endpoint, const WebhookDelivery& delivery) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto log = QIV_TRY(log_of(tx, endpoint));
    log.push_back(delivery);
    // Trims any excess, not just one entry: 150 stored plus the new one is 151, so the first 51 go
    // and 100 remain, the new delivery last.
    if (log.size() > kWebhookLogLimit) {
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kWebhookLogLimit));
    }
    return store_record(tx, kWebhookLogKind, endpoint, log, false);
  });
}

std::expected<std::vector<WebhookDelivery>, OrchError> webhook_log_read_tx(store::Store& store,
                                                                           std::string_view project,
                                                                           std::string_view endpoint) {
  return store::store_guarded_txn(store, project, [&](store::StoreTxn& tx) { return log_of(tx, endpoint); });
}

}  // namespace qiv::orchestrate

/*
 * Stores one record per key in a guarded map and decides at read time which records may be seen. A
 * record filed with an account carries a copy of it, and get() and snapshot() check that copy
 * again on every call. Both copy records out under the lock and call the accounts object only
 * after releasing it. The free functions at the end forward to one shared table.
 */
#include "qiv/model/usage_table.hpp"

#include <utility>

#include "qiv/core/record_define.hpp"

namespace qiv::model {

UsageTable::UsageTable(std::shared_ptr<const ModelAccounts> accounts) : accounts_(std::move(accounts)) {}

bool UsageTable::resolves(const ModelAccount& account) const {
  // Without accounts of its own, the table asks model_accounts() on each call, so accounts
  // installed later take effect. The local pointer keeps the object alive during the check.
  auto accounts = accounts_ ? accounts_ : model_accounts();
  return accounts && accounts->resolve(account).has_value();
}

void UsageTable::put(SubscriptionUsage report) {
  // The key is copied first because the report is moved from in the insertion.
  std::string key = report.account;
  auto records = records_.lock();
  records->insert_or_assign(std::move(key), Record{std::move(report), std::nullopt});
}

void UsageTable::put_for_account(const ModelAccount& account, SubscriptionUsage report) {
  auto records = records_.lock();
  // The report's own account text is left as it came; record_for_account overwrites it before
  // calling this.
  records->insert_or_assign(account.id, Record{std::move(report), account});
}

void UsageTable::record_for_account(const ModelAccount& account, SubscriptionUsage report) {
  // The account may go stale between this check and the insertion. That does no lasting harm,
  // since readers repeat the check.
  if (!resolves(account)) return;
  report.account = account.id;
  put_for_account(account, std::move(report));
}

std::optional<SubscriptionUsage> UsageTable::get(std::string_view key) const {
  std::optional<Record> found;
  {
    auto records = records_.lock();
    if (auto it = records->find(key); it != records->end()) found = it->second;
  }
  // A hidden record is not erased, so it shows again if its account resolves once more.
  if (!found || (found->account && !resolves(*found->account))) return std::nullopt;
  return std::move(found->report);
}

std::vector<SubscriptionUsage> UsageTable::snapshot() const {
  std::vector<Record> copies;
  {
    auto records = records_.lock();
    copies.reserve(records->size());
    for (const auto& [key, record] : *records) copies.push_back(record);
  }
  std::vector<SubscriptionUsage> out;
  out.reserve(copies.size());
  // The copies were taken in map order, and skipping entries keeps the rest in ascending key
  // order.
  for (auto& record : copies) {
    if (record.account && !resolves(*record.account)) continue;
    out.push_back(std::move(record.report));
  }
  return out;
}

void UsageTable::remove(std::string_view key) {
  auto records = records_.lock();
  if (auto it = records->find(key); it != records->end()) records->erase(it);
}

// Never destroyed: a refresh whose caller gave up files its report on its
// own thread, which may still run while the program ends.
UsageTable& usage_table() {
  static auto* table = new UsageTable;
  return *table;
}

void usage_put(SubscriptionUsage report) { usage_table().put(std::move(report)); }
void usage_record_for_account(const ModelAccount& account, SubscriptionUsage report) {
  usage_table().record_for_account(account, std::move(report));
}
std::optional<SubscriptionUsage> usage_get(std::string_view key) { return usage_table().get(key); }
std::vector<SubscriptionUsage> usage_snapshot() { return usage_table().snapshot(); }
void usage_remove(std::string_view key) { usage_table().remove(key); }

}  // namespace qiv::model

QIV_RECORD_DEFINE(qiv::model::UsageWindow);
QIV_RECORD_DEFINE(qiv::model::SubscriptionUsage);

// The usage table: the latest rate-limit report of each model account, kept
// in memory for the whole process.
//
// Subscription back ends (the command-line tools, the app server) file what
// the service said about an account's rate-limit windows; the Models view,
// the chat calls, the tray and the limiter's snapshots read it back. One
// record per key (an account id, or the back end's own name when no account
// is involved), keys in ascending byte order. A report filed together with an
// account is shown only while that account still resolves (it exists, same
// provider, same revision, not removed); the record stays until replaced.
//
//   usage_record_for_account(account, report);  // dropped when the account is stale
//   for (const auto& report : usage_snapshot()) ...
//
// Results are copies. Account checks run outside the table's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/model/accounts.hpp"

namespace qiv::model {

struct UsageWindow {
  std::optional<std::string> bucket;     // the name of the limit
  std::optional<std::uint32_t> minutes;  // the window's length
  double used_percent = 0;
  std::optional<std::uint64_t> resets_at;  // as the service reports it
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct SubscriptionUsage {
  std::string account;  // the key the report is filed under
  std::optional<std::string> plan;
  std::vector<UsageWindow> windows;  // in the service's order
  bool limited = false;              // the account is rate-limited now
  std::uint64_t reported_ms = 0;     // milliseconds since the Unix epoch
  friend bool operator==(const SubscriptionUsage&, const SubscriptionUsage&) = default;
};

class UsageTable {
 public:
  // Null accounts: the ones installed with set_model_accounts, read at each
  // check (with none installed, no account resolves).
  explicit UsageTable(std::shared_ptr<const ModelAccounts> accounts = nullptr);

  // Files the report under its own `account` text, without an account.
  void put(SubscriptionUsage report);
  // Files the report under the account's id, with a copy of the account.
  void put_for_account(const ModelAccount& account, SubscriptionUsage report);
  // When the account resolves: sets the report's `account` to the account's
  // id and files it with put_for_account. Otherwise drops it silently.
  void record_for_account(const ModelAccount& account, SubscriptionUsage report);
  // None also when the record's account no longer resolves.
  std::optional<SubscriptionUsage> get(std::string_view key) const;
  // Every visible report, in ascending key order.
  std::vector<SubscriptionUsage> snapshot() const;
  void remove(std::string_view key);

 private:
  struct Record {
    SubscriptionUsage report;
    std::optional<ModelAccount> account;
  };

  bool resolves(const ModelAccount& account) const;

  std::shared_ptr<const ModelAccounts> accounts_;
  mutable Guarded<std::map<std::string, Record, std::less<>>> records_{"usage table"};
};

// The process-wide table and its operations.
UsageTable& usage_table();
void usage_put(SubscriptionUsage report);
void usage_record_for_account(const ModelAccount& account, SubscriptionUsage report);
std::optional<SubscriptionUsage> usage_get(std::string_view key);
std::vector<SubscriptionUsage> usage_snapshot();
void usage_remove(std::string_view key);

}  // namespace qiv::model

template <>
struct qiv::rec::Form<qiv::model::UsageWindow> {
  static constexpr std::string_view name = "UsageWindow";
  static constexpr auto fields = Table{defaulted("bucket", &qiv::model::UsageWindow::bucket, omit_none),
                                       defaulted("minutes", &qiv::model::UsageWindow::minutes, omit_none),
                                       required("used_percent", &qiv::model::UsageWindow::used_percent),
                                       defaulted("resets_at", &qiv::model::UsageWindow::resets_at, omit_none)};
};

template <>
struct qiv::rec::Form<qiv::model::SubscriptionUsage> {
  static constexpr std::string_view name = "SubscriptionUsage";
  static constexpr auto fields =
      Table{required("account", &qiv::model::SubscriptionUsage::account),
            defaulted("plan", &qiv::model::SubscriptionUsage::plan, omit_none),
            required("windows", &qiv::model::SubscriptionUsage::windows),
            required("limited", &qiv::model::SubscriptionUsage::limited),
            required("reported_ms", &qiv::model::SubscriptionUsage::reported_ms)};
};

// Compiled once, in usage_table.cpp.
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::model::UsageWindow);
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::model::SubscriptionUsage);

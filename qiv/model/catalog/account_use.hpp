// What the catalog asks of the model accounts for one account: a counted
// use for as long as a check runs, and an API-key account's saved key. Each goes through model_accounts();
// with none installed every account is unavailable.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "qiv/model/accounts.hpp"
#include "qiv/model/error.hpp"

namespace qiv::model {

// One use of the account, counted when it could be and given back when the
// guard goes, on every path. `active` counts only an account that still
// serves as it is; `exact` also one being reconnected (a status check).
class CatalogAccountUse {
 public:
  enum class Rule { exact, active };
  CatalogAccountUse(const ModelAccount& account, Rule rule);
  CatalogAccountUse(const CatalogAccountUse&) = delete;
  CatalogAccountUse& operator=(const CatalogAccountUse&) = delete;
  ~CatalogAccountUse();
  bool counted() const { return accounts_ != nullptr; }

 private:
  std::shared_ptr<const ModelAccounts> accounts_;
  std::string id_;
};

// The key an API-key account holds.
[[nodiscard]] std::expected<std::string, ModelError> catalog_account_credential(const ModelAccount& account);

}  // namespace qiv::model

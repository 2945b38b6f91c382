// What the catalog asks of the model accounts for one account: a counted
// use for as long as a check runs, the environment of the account's tool,
// and an API-key account's saved key. Each goes through model_accounts();
// with none installed every account is unavailable.
#pragma once

#include <expected>
#include <map>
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

// The changes to a child's environment that run the account's tool in its
// own home; the unavailable error when the account no longer serves.
[[nodiscard]] std::expected<std::map<std::string, std::optional<std::string>>, ModelError> catalog_account_environment(
    const ModelAccount& account);

// The key an API-key account holds.
[[nodiscard]] std::expected<std::string, ModelError> catalog_account_credential(const ModelAccount& account);

}  // namespace qiv::model

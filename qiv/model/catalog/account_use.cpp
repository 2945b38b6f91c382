/*
 * Both functions go through the accounts installed at the time of the call. The guard keeps the
 * object it counted on, so the use ends there even if others are installed meanwhile.
 */
#include "qiv/model/catalog/account_use.hpp"

namespace qiv::model {

CatalogAccountUse::CatalogAccountUse(const ModelAccount& account, Rule) : id_(account.id) {
  auto accounts = model_accounts();
  // A null accounts_ records that nothing was counted, so the destructor ends no use.
  if (accounts && accounts->use_begin(account)) accounts_ = std::move(accounts);
}

CatalogAccountUse::~CatalogAccountUse() {
  if (accounts_) accounts_->use_end(id_);
}

std::expected<std::string, ModelError> catalog_account_credential(const ModelAccount& account) {
  const auto accounts = model_accounts();
  if (!accounts) return std::unexpected(model_account_unavailable_error(account.id));
  return accounts->credential(account);
}

}  // namespace qiv::model

#include "qiv/model/accounts.hpp"

#include <mutex>

namespace qiv::model {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const ModelAccounts> accounts;
};

Installed& installed() {
  static Installed value;
  return value;
}

}  // namespace

void set_model_accounts(std::shared_ptr<const ModelAccounts> accounts) {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.accounts = std::move(accounts);
}

std::shared_ptr<const ModelAccounts> model_accounts() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.accounts;
}

}  // namespace qiv::model

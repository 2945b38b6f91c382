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

std::optional<CliTool> cli_tool_from_name(std::string_view provider) {
  if (provider == "claude") return CliTool::claude;
  if (provider == "codex") return CliTool::codex;
  return std::nullopt;
}

std::string_view cli_tool_name(CliTool tool) { return tool == CliTool::claude ? "claude" : "codex"; }

ModelError model_account_unavailable_error(std::string_view account_id) {
  return provider_error(std::string(account_id.substr(0, account_id.find('~'))),
                        "This account is unavailable. Choose an account or reconnect it in Models.");
}

std::expected<std::string, ModelError> ModelAccounts::credential(const ModelAccount& account) const {
  return std::unexpected(model_account_unavailable_error(account.id));
}

std::uint32_t ModelAccounts::in_use_count(std::string_view) const { return 0; }

std::expected<void, ModelError> ModelAccounts::holders_release(const ModelAccount& account, std::stop_token) const {
  return std::unexpected(model_account_unavailable_error(account.id));
}

std::expected<void, ModelError> ModelAccounts::use_begin_exclusive(const ModelAccount& account) const {
  return std::unexpected(model_account_unavailable_error(account.id));
}

void ModelAccounts::use_end(std::string_view) const {}

std::expected<std::map<std::string, std::optional<std::string>>, ModelError> ModelAccounts::sign_in_environment(
    const ModelAccount& account) const {
  return std::unexpected(model_account_unavailable_error(account.id));
}

CliAccountStatus ModelAccounts::account_status(CliTool, const ModelAccount&, std::stop_token) const {
  return CliAccountStatus{.installed = false, .signed_in = false, .detail = "Could not check this account. Try again."};
}

}  // namespace qiv::model

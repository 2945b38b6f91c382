// What the model layer needs of model accounts (the accounts and secrets a
// person saves in Models), as a seam: the accounts subsystem implements
// ModelAccounts and installs it once at start-up; until then no account
// exists, so account ids are refused as unknown and account-bound usage
// reports stay hidden.
//
//   qiv::model::set_model_accounts(std::make_shared<MyAccounts>(...));
//
// The provider factory and the usage table read the installed seam at every
// call unless they were built with their own (tests pass a double).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <stop_token>

#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/session_backend.hpp"

namespace qiv::model {

enum class AccountState { active, reconnecting, removing };

// A model account as the model layer sees it. Its id contains "~"
// ("claude~work").
struct ModelAccount {
  std::string id;
  std::string provider;
  std::uint64_t revision = 0;
  bool removed = false;
  AccountState state = AccountState::active;
  friend bool operator==(const ModelAccount&, const ModelAccount&) = default;
};

// The two command-line tools a subscription account signs in with.
enum class CliTool { claude, codex };
// "claude" and "codex"; none for any other name.
std::optional<CliTool> cli_tool_from_name(std::string_view provider);
std::string_view cli_tool_name(CliTool tool);

// What the tool's own status command says of an account.
struct CliAccountStatus {
  bool installed = false;
  bool signed_in = false;
  std::string detail{};
  std::optional<std::string> email{};
  friend bool operator==(const CliAccountStatus&, const CliAccountStatus&) = default;
};

// Provider error of the account's provider (the id before its first "~"):
// "This account is unavailable. Choose an account or reconnect it in Models."
ModelError model_account_unavailable_error(std::string_view account_id);

// What an account's sign-out or removal ends: the children of a model
// client bound to it. Registered weakly: a client that is gone is skipped.
class AccountShutdownHook {
 public:
  virtual ~AccountShutdownHook() = default;
  virtual void shutdown() = 0;
};

class ModelAccounts {
 public:
  virtual ~ModelAccounts() = default;

  // The account with that id, none when there is no such account, or the
  // lookup's error.
  [[nodiscard]] virtual std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const = 0;
  // Succeeds when an account with that id still exists, belongs to the same
  // provider, has the same revision and is not removed.
  [[nodiscard]] virtual std::expected<void, ModelError> resolve(const ModelAccount& account) const = 0;
  // The model client bound to the account; `model` is empty when none was
  // given.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount& account,
                                                                                std::string_view model) const = 0;
  // The session back end that serves (provider, model): the command-line
  // tools "claude" and "codex" unbound, or bound to the account a provider
  // containing "~" names; null for anything else. Never fails.
  virtual SharedBackend backend_for(std::string_view provider, std::string_view model) const = 0;

  // ---- Signing in and credentials. An accounts layer that does not
  // ---- override them answers every account as unavailable.

  // The key of an account that holds one (an OpenCode Go account).
  [[nodiscard]] virtual std::expected<std::string, ModelError> credential(const ModelAccount& account) const;
  // How many uses of the account are running now.
  virtual std::uint32_t in_use_count(std::string_view account_id) const;
  // Fails with the unavailable error while the account is in use; else asks
  // each live client bound to it to let it go, one after another.
  [[nodiscard]] virtual std::expected<void, ModelError> holders_release(const ModelAccount& account,
                                                                        std::stop_token stop) const;
  // Marks the account in use ("This account is busy. Try again when its
  // request finishes." when it already is), then requires it found again,
  // reconnecting, with the same revision and provider (else the use is
  // taken back and the unavailable error returned).
  [[nodiscard]] virtual std::expected<void, ModelError> use_begin_exclusive(const ModelAccount& account) const;
  virtual void use_end(std::string_view account_id) const;
  // The environment changes for the account's sign-in child (its own tool
  // home, the program's provider credentials removed), after removing the
  // account home's ".qiv-setup-unused" marker.
  [[nodiscard]] virtual std::expected<std::map<std::string, std::optional<std::string>>, ModelError>
  sign_in_environment(const ModelAccount& account) const;
  // The environment changes for a model child of the account (a `claude`
  // or `codex` turn): the account resolved, the tool pointed at the
  // account's home (CLAUDE_CONFIG_DIR, CODEX_HOME) and the provider's
  // credential variables removed. Unavailable unless overridden.
  [[nodiscard]] virtual std::expected<std::map<std::string, std::optional<std::string>>, ModelError>
  cli_environment(const ModelAccount& account) const {
    return std::unexpected(model_account_unavailable_error(account.id));
  }
  // Counts one more running use of the account (ended with use_end) after
  // resolving it; on failure nothing stays counted.
  [[nodiscard]] virtual std::expected<void, ModelError> use_begin(const ModelAccount& account) const {
    return resolve(account);
  }
  // Keeps the hook (weakly) under the account id; signing the account out or
  // removing it runs the hooks still alive. Nothing is kept unless overridden.
  virtual void shutdown_register(std::string_view /*account_id*/, std::weak_ptr<AccountShutdownHook> /*hook*/) const {}
  // The tool's status command run for the account. Never fails: a problem is
  // a not-signed-in status with a detail.
  virtual CliAccountStatus account_status(CliTool tool, const ModelAccount& account, std::stop_token stop) const;
};

// Installs the process-wide accounts (null removes them).
void set_model_accounts(std::shared_ptr<const ModelAccounts> accounts);
// The installed accounts, or null.
std::shared_ptr<const ModelAccounts> model_accounts();

}  // namespace qiv::model

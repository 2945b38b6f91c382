// What the model layer needs of model accounts (the accounts and secrets a
// person saves in Models). model_accounts() answers the model layer's own
// accounts (qiv/model/account_clients.hpp), which ask the credential source
// the host registers (qiv/model/key_source.hpp); until one is registered no
// account exists, so account ids are refused as unknown and account-bound
// usage reports stay hidden. A test sets its own double instead:
//
//   qiv::model::set_model_accounts(std::make_shared<MyAccounts>(...));
//
// The provider factory and the usage table read model_accounts() at every
// call unless they were built with their own. The seam's own side (uses of
// accounts, shutdown hooks, the tools' environments, session back ends) is
// built in: an accounts layer supplies find, client_create and account_home.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stop_token>

#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/session_backend.hpp"

namespace qiv::model {

enum class AccountState { active, reconnecting, removing };

// A saved model account. Its id is the provider, "~" and the request's UUID
// ("claude~1b4e28ba-2fa1-11d2-883f-0016d3cca427"), and names its home folder.
// JSON form (accounts.json and the host's answers), keys in this order:
//   {"id", "provider", "name", "identity" (null when none), "revision" (0
//   when missing), "state" ("active" when missing), "removed" (false when
//   missing)}; a key twice, a missing id, provider or name, a wrong type or
//   an unknown state refuses the record.
struct ModelAccount {
  std::string id;
  std::string provider;
  std::string name{};                     // empty in a tombstone
  std::optional<std::string> identity{};  // who signed in, once one did
  std::uint64_t revision = 0;
  AccountState state = AccountState::active;
  bool removed = false;  // a tombstone, kept so its id is never used again
  friend bool operator==(const ModelAccount&, const ModelAccount&) = default;
};

// The empty file in a subscription account's home while no sign-in was ever
// started there.
inline constexpr std::string_view kSetupUnusedMarker = ".qiv-setup-unused";

// Succeeds when the id is the provider (a-z, 0-9, "_" and "-", not empty),
// "~" and a UUID in a standard text form (32 hex digits, hyphenated, in
// braces, or after "urn:uuid:"); else "Invalid account identity.".
[[nodiscard]] std::expected<void, std::string> account_id_check(std::string_view id, std::string_view provider);

// The account's JSON object, and a list as an array in its order.
Json model_account_json(const ModelAccount& account);
Json model_accounts_json(const std::vector<ModelAccount>& accounts);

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
  // Succeeds when an account with that id still exists (find), belongs to
  // the same provider, has the same revision and is active; else the
  // unavailable error (or the lookup's error).
  [[nodiscard]] virtual std::expected<void, ModelError> resolve(const ModelAccount& account) const;
  // The model client bound to the account; `model` is empty when none was
  // given.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount& account,
                                                                                std::string_view model) const = 0;
  // The session back end that serves (provider, model): the command-line
  // tools "claude" and "codex" unbound, or bound to the account a provider
  // containing "~" names; null for anything else. Never fails.
  virtual SharedBackend backend_for(std::string_view provider, std::string_view model) const;
  // The isolated home folder of a subscription account (the tool's
  // configuration folder for it); none when it has none.
  virtual std::optional<std::filesystem::path> account_home(std::string_view /*account_id*/) const {
    return std::nullopt;
  }

  // ---- Uses of accounts: counted in one table for the whole process. A use
  // ---- is counted before its account is checked, so a request still being
  // ---- checked already keeps the account's removal and sign-in away.

  // The key of an API-key account, once it resolves (an OpenCode Go
  // client asks for it again at every request, so a new key serves at
  // once). An accounts layer that does not override it answers every
  // account as unavailable.
  [[nodiscard]] virtual std::expected<std::string, ModelError> credential(const ModelAccount& account) const;
  // How many uses of the account are running now.
  virtual std::uint32_t in_use_count(std::string_view account_id) const;
  // Fails with the unavailable error while the account is in use; else runs
  // the shutdown hooks still alive of the account, one after another.
  [[nodiscard]] virtual std::expected<void, ModelError> holders_release(const ModelAccount& account,
                                                                        std::stop_token stop) const;
  // Marks the account in use ("This account is busy. Try again when its
  // request finishes." when it already is), then requires it found again,
  // reconnecting, with the same revision and provider (else the use is
  // taken back and the unavailable error returned). The sign-in that
  // replaces a reconnecting account's credentials holds this use.
  [[nodiscard]] virtual std::expected<void, ModelError> use_begin_exclusive(const ModelAccount& account) const;
  virtual void use_end(std::string_view account_id) const;
  // The environment changes for the account's sign-in child (cli_environment),
  // after removing the account home's ".qiv-setup-unused" marker: from then
  // on a sign-in was started in that home. A marker already gone is fine.
  [[nodiscard]] virtual std::expected<std::map<std::string, std::optional<std::string>>, ModelError>
  sign_in_environment(const ModelAccount& account) const;
  // The environment changes for a child of the account's tool (a `claude`
  // or `codex` turn, a status check, a sign-in): the saved account must have
  // the same revision and provider and not be removing (one being
  // reconnected passes: its sign-in runs under it); then the tool is pointed
  // at the account's home (CLAUDE_CONFIG_DIR, CODEX_HOME) and the provider's
  // credential variables removed (cli_child_env_scrub with account_home).
  // Otherwise, or without a home, the unavailable error.
  [[nodiscard]] virtual std::expected<std::map<std::string, std::optional<std::string>>, ModelError>
  cli_environment(const ModelAccount& account) const;
  // Counts one more running use of the account (ended with use_end), then
  // resolves it; on failure the use is ended again.
  [[nodiscard]] virtual std::expected<void, ModelError> use_begin(const ModelAccount& account) const;
  // Like use_begin, but the saved account need only have the same revision
  // and provider and not be removing: the status checks and the first-run
  // set-up also work on an account being reconnected.
  [[nodiscard]] virtual std::expected<void, ModelError> use_begin_exact(const ModelAccount& account) const;
  // Keeps the hook (weakly) under the account id, dropping the id's hooks
  // that are gone; holders_release runs those still alive.
  virtual void shutdown_register(std::string_view account_id, std::weak_ptr<AccountShutdownHook> hook) const;
  // The tool's status command run for the account. Never fails: a problem is
  // a not-signed-in status with a detail.
  virtual CliAccountStatus account_status(CliTool tool, const ModelAccount& account, std::stop_token stop) const;
};

// The environment changes that run a tool under a subscription account
// whose isolated home is `home`: the provider's credential and routing
// variables removed, CODEX_HOME or CLAUDE_CONFIG_DIR set to the home. An
// account of another provider has none (the unavailable error).
[[nodiscard]] std::expected<std::map<std::string, std::optional<std::string>>, ModelError> cli_child_env_scrub(
    const ModelAccount& account, const std::filesystem::path& home);

// How many uses of the account run now in this process (the table every
// ModelAccounts counts in).
std::uint32_t account_use_count(std::string_view account_id);

// One counted use of an account, ended (use_end) exactly once when the guard
// goes, whether the operation it guards finished or was abandoned.
class AccountUse {
 public:
  AccountUse() = default;
  AccountUse(std::shared_ptr<const ModelAccounts> accounts, std::string id)
      : accounts_(std::move(accounts)), id_(std::move(id)) {}
  AccountUse(AccountUse&& other) noexcept : accounts_(std::move(other.accounts_)), id_(std::move(other.id_)) {}
  AccountUse& operator=(AccountUse&&) = delete;
  ~AccountUse() {
    if (accounts_) accounts_->use_end(id_);
  }

 private:
  std::shared_ptr<const ModelAccounts> accounts_;
  std::string id_;
};

// A use of the account counted in model_accounts() (use_begin), or the
// refusal; the use of a request through that account.
[[nodiscard]] std::expected<AccountUse, ModelError> account_use_begin(const ModelAccount& account);
// The same with use_begin_exact: for the checks and the set-up that must
// also work while the account is being reconnected.
[[nodiscard]] std::expected<AccountUse, ModelError> account_use_begin_exact(const ModelAccount& account);

// The saved account of that id in model_accounts(): none, or the lookup's error.
[[nodiscard]] std::expected<std::optional<ModelAccount>, ModelError> model_account_find(std::string_view id);
// The key saved for an API-key account, once it resolves (its error, or
// the unavailable error when no key is saved).
[[nodiscard]] std::expected<std::string, ModelError> model_account_credential(const ModelAccount& account);

// A double for tests, answered by model_accounts() in place of the model
// layer's own accounts (null brings those back).
void set_model_accounts(std::shared_ptr<const ModelAccounts> accounts);
// The double when one is set, else the model layer's own accounts over the
// registered credential source. Never null.
std::shared_ptr<const ModelAccounts> model_accounts();

}  // namespace qiv::model

template <>
struct qiv::rec::EnumForm<qiv::model::AccountState> {
  static constexpr std::string_view names[] = {"active", "reconnecting", "removing"};
};

template <>
struct qiv::rec::Form<qiv::model::ModelAccount> {
  using A = qiv::model::ModelAccount;
  static constexpr std::string_view name = "ModelAccount";
  static constexpr auto fields = Table{required("id", &A::id),
                                       required("provider", &A::provider),
                                       required("name", &A::name),
                                       optional("identity", &A::identity, always),
                                       defaulted("revision", &A::revision, always),
                                       defaulted("state", &A::state, always),
                                       defaulted("removed", &A::removed, always)};
};

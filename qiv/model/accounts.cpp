/*
 * Holds the process-wide state behind model accounts: the installed accounts object, the table of
 * uses in progress and the shutdown hooks, each under its own mutex. A use is counted first and
 * checked against the saved account afterwards, and a failed check takes the count back.
 * Reconnecting builds on that order: an exclusive use claims an account nobody is using, and
 * holders are shut down only while no use is counted. The remaining functions work from a single
 * account, checking its id or preparing the environment its command-line tool runs in.
 */
#include "qiv/model/accounts.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qiv/core/error.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/model/catalog/status.hpp"
#include "qiv/model/account_clients.hpp"
#include "qiv/model/cli/client.hpp"

namespace qiv::model {

namespace {

// The pointer stays null until accounts are installed; `model_accounts` then falls back to the
// saved ones.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const ModelAccounts> accounts;
};

// The tables here are never destroyed: a refresh or a turn whose caller
// gave up may still be ending on its own thread while the program ends.
Installed& installed() {
  static auto* value = new Installed;
  return *value;
}

// How many uses of each account are in progress: an entry only while its
// count is above zero. The lock is held for one lookup or update only.
struct UseTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> uses;
};

UseTable& use_table() {
  static auto* table = new UseTable;
  return *table;
}

void use_count_up(const std::string& id) {
  auto& table = use_table();
  std::lock_guard lock(table.mutex);
  // An absent id starts at zero, so its first use gives 1; both steps happen under the lock, so no
  // one sees an entry at zero.
  ++table.uses[id];
}

// The accounts' shutdown hooks, held weakly: the registry keeps no child alive.
struct HookRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<std::weak_ptr<AccountShutdownHook>>> hooks;
};

HookRegistry& hook_registry() {
  static HookRegistry registry;
  return registry;
}

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The saved account still stands for the copy, though perhaps reconnecting:
// same revision and provider, not being removed.
bool usable_under(const std::optional<ModelAccount>& saved, const ModelAccount& copy) {
  // Looser than `resolve`: a reconnecting account passes, which its sign-in and checks need. A
  // copy of revision 1 still fails once 2 is saved.
  return saved && !saved->removed && saved->revision == copy.revision && saved->provider == copy.provider &&
         saved->state != AccountState::removing;
}

}  // namespace

// Null puts the default accounts back. Uses already begun keep the object they started with
// through their own pointer.
void set_model_accounts(std::shared_ptr<const ModelAccounts> accounts) {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.accounts = std::move(accounts);
}

std::shared_ptr<const ModelAccounts> model_accounts() {
  {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    // The pointer is copied under the lock, so installing other accounts cannot destroy the object
    // a caller is working with.
    if (slot.accounts) return slot.accounts;
  }
  // Made once, at the first call that finds nothing installed.
  static const auto* saved = new std::shared_ptr<const SavedAccounts>(std::make_shared<const SavedAccounts>());
  return *saved;
}

std::expected<AccountUse, ModelError> account_use_begin(const ModelAccount& account) {
  // The object that counted the use moves into the `AccountUse`, so the same one ends it even if
  // others are installed meanwhile.
  auto accounts = model_accounts();
  QIV_TRY(accounts->use_begin(account));
  return AccountUse(std::move(accounts), account.id);
}

std::expected<AccountUse, ModelError> account_use_begin_exact(const ModelAccount& account) {
  auto accounts = model_accounts();
  QIV_TRY(accounts->use_begin_exact(account));
  return AccountUse(std::move(accounts), account.id);
}

std::expected<std::optional<ModelAccount>, ModelError> model_account_find(std::string_view id) {
  return model_accounts()->find(id);
}

std::expected<std::string, ModelError> model_account_credential(const ModelAccount& account) {
  return model_accounts()->credential(account);
}

std::optional<CliTool> cli_tool_from_name(std::string_view provider) {
  if (provider == "claude") return CliTool::claude;
  if (provider == "codex") return CliTool::codex;
  return std::nullopt;
}

// An id is its provider, a tilde and a UUID: "openai~1b4e28ba-2fa1-11d2-883f-0016d3cca427" passes
// for "openai". Capitals before the tilde are refused even when the provider is spelled the same
// way.
std::expected<void, std::string> account_id_check(std::string_view id, std::string_view provider) {
  const auto tilde = id.find('~');
  // Without a tilde this is the whole id; `provider_ok` is then false, and the check below stops
  // before it computes `tilde + 1` from `npos`.
  const auto before = id.substr(0, tilde);
  const bool provider_ok =
      tilde != std::string_view::npos && !before.empty() && before == provider &&
      std::ranges::all_of(before, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
  if (!provider_ok || !uuid_text(id.substr(tilde + 1))) return std::unexpected("Invalid account identity.");
  return {};
}

Json model_account_json(const ModelAccount& account) { return rec::write_value(account); }

Json model_accounts_json(const std::vector<ModelAccount>& accounts) { return rec::write_value(accounts); }

std::string_view cli_tool_name(CliTool tool) { return tool == CliTool::claude ? "claude" : "codex"; }

ModelError model_account_unavailable_error(std::string_view account_id) {
  return provider_error(std::string(account_id.substr(0, account_id.find('~'))),
                        "This account is unavailable. Choose an account or reconnect it in Models.");
}

// The base has no keys to give, so it refuses; accounts that store keys override this.
std::expected<std::string, ModelError> ModelAccounts::credential(const ModelAccount& account) const {
  return std::unexpected(model_account_unavailable_error(account.id));
}

// The strict check for ordinary use. It looks the account up each time, so a copy of revision 1 is
// refused as soon as 2 is saved. A lookup that fails returns its own error, not the unavailable
// one.
std::expected<void, ModelError> ModelAccounts::resolve(const ModelAccount& account) const {
  const auto found = QIV_TRY(find(account.id));
  if (!found || found->revision != account.revision || found->provider != account.provider ||
      found->state != AccountState::active || found->removed) {
    return std::unexpected(model_account_unavailable_error(account.id));
  }
  return {};
}

SharedBackend ModelAccounts::backend_for(std::string_view provider, std::string_view model) const {
  return cli::session_model_create(provider, model);
}

std::uint32_t ModelAccounts::in_use_count(std::string_view account_id) const { return account_use_count(account_id); }

std::uint32_t account_use_count(std::string_view account_id) {
  auto& table = use_table();
  std::lock_guard lock(table.mutex);
  const auto found = table.uses.find(std::string(account_id));
  if (found == table.uses.end()) return 0;
  // Capped, because a plain cast would wrap: 4294967296 uses would read as 0 and the account would
  // look idle.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(found->second, UINT32_MAX));
}

std::expected<void, ModelError> ModelAccounts::use_begin(const ModelAccount& account) const {
  // Counting before checking closes a gap: in the other order a use could pass the check, the
  // account be marked reconnecting and its count read as zero, and only then the use be counted.
  use_count_up(account.id);
  if (auto resolved = resolve(account); !resolved) {
    use_end(account.id);
    return resolved;
  }
  return {};
}

// Same order as `use_begin`, with the looser check, so an account being reconnected can still be
// used by whoever holds its exact revision.
std::expected<void, ModelError> ModelAccounts::use_begin_exact(const ModelAccount& account) const {
  use_count_up(account.id);
  auto found = find(account.id);
  if (!found) {
    use_end(account.id);
    return std::unexpected(std::move(found.error()));
  }
  if (!usable_under(*found, account)) {
    use_end(account.id);
    return std::unexpected(model_account_unavailable_error(account.id));
  }
  return {};
}

std::expected<void, ModelError> ModelAccounts::use_begin_exclusive(const ModelAccount& account) const {
  {
    auto& table = use_table();
    std::lock_guard lock(table.mutex);
    // Entries exist only above zero, so finding one means the account is busy. Testing and
    // claiming are one step under the lock: of two callers only one gets the entry, and an
    // existing count is left as it was.
    auto [entry, added] = table.uses.try_emplace(account.id, 1);
    if (!added) {
      return std::unexpected(provider_error(account.provider, "This account is busy. Try again when its request finishes."));
    }
  }
  // The table's lock is released by now; `use_end` takes the same mutex and would block forever if
  // it were still held.
  auto found = find(account.id);
  if (!found) {
    use_end(account.id);
    return std::unexpected(std::move(found.error()));
  }
  const auto& saved = *found;
  // An exclusive use is for reconnecting only, so even an active account with the right revision
  // is refused and its claim undone.
  if (!saved || saved->state != AccountState::reconnecting || saved->revision != account.revision ||
      saved->provider != account.provider) {
    use_end(account.id);
    return std::unexpected(model_account_unavailable_error(account.id));
  }
  return {};
}

void ModelAccounts::use_end(std::string_view account_id) const {
  auto& table = use_table();
  std::lock_guard lock(table.mutex);
  const auto found = table.uses.find(std::string(account_id));
  // An unknown id is ignored, so the count cannot fall below zero and wrap.
  if (found == table.uses.end()) return;
  // The entry goes away at zero; left in place, it would make `use_begin_exclusive` report an idle
  // account as busy.
  if (--found->second == 0) table.uses.erase(found);
}

void ModelAccounts::shutdown_register(std::string_view account_id, std::weak_ptr<AccountShutdownHook> hook) const {
  auto& registry = hook_registry();
  std::lock_guard lock(registry.mutex);
  auto& hooks = registry.hooks[std::string(account_id)];
  // Hooks whose owners are gone are dropped at each registration, so the list does not grow with
  // past holders.
  std::erase_if(hooks, [](const auto& held) { return held.expired(); });
  hooks.push_back(std::move(hook));
}

std::expected<void, ModelError> ModelAccounts::holders_release(const ModelAccount& account, std::stop_token stop) const {
  // Holders are not shut down under a running request: one use in progress refuses the whole
  // release.
  if (in_use_count(account.id) != 0) return std::unexpected(model_account_unavailable_error(account.id));
  std::vector<std::weak_ptr<AccountShutdownHook>> hooks;
  {
    auto& registry = hook_registry();
    std::lock_guard lock(registry.mutex);
    // The hooks are copied so that the lock is free while they run; a shutdown may take long, and
    // a registration meanwhile need not wait.
    if (const auto found = registry.hooks.find(account.id); found != registry.hooks.end()) hooks = found->second;
  }
  for (const auto& held : hooks) {
    // Checked before each hook, so a stop lets a running shutdown finish. Holders already shut
    // down stay so, and the rest are untouched.
    if (stop.stop_requested()) return std::unexpected(cancelled_error());
    // Locking keeps the hook alive through its shutdown; one whose owner has gone is skipped.
    if (const auto hook = held.lock()) hook->shutdown();
  }
  return {};
}

std::expected<EnvChanges, ModelError> ModelAccounts::cli_environment(const ModelAccount& account) const {
  const auto saved = QIV_TRY(find(account.id));
  // The looser check, because a tool also has to start while its account is being reconnected.
  if (!usable_under(saved, account)) return std::unexpected(model_account_unavailable_error(account.id));
  const auto home = account_home(account.id);
  if (!home) return std::unexpected(model_account_unavailable_error(account.id));
  return cli_child_env_scrub(account, *home);
}

// In the result a name without a value is a variable to remove, one with a value is to be set.
// Removing inherited keys and addresses keeps the tool on the account in `home` instead of one
// named by the surrounding environment.
std::expected<EnvChanges, ModelError> cli_child_env_scrub(const ModelAccount& account, const std::filesystem::path& home) {
  const auto tool = cli_tool_from_name(account.provider);
  if (!tool) return std::unexpected(model_account_unavailable_error(account.id));
  static constexpr std::string_view kCodexRemoved[] = {"OPENAI_API_KEY",         "CODEX_API_KEY",
                                                       "OPENAI_IDENTITY_TOKEN",  "OPENAI_IDENTITY_TOKEN_FILE",
                                                       "CODEX_SQLITE_HOME",      "OPENAI_BASE_URL"};
  static constexpr std::string_view kClaudeRemoved[] = {
      "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",    "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR",
      "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_FOUNDRY"};
  EnvChanges changes;
  if (*tool == CliTool::codex) {
    for (const auto name : kCodexRemoved) changes.emplace(name, std::nullopt);
    // `emplace` does not replace an entry: were this name ever put in the removed list, the home
    // would silently not be set.
    changes.emplace("CODEX_HOME", home.string());
  } else {
    for (const auto name : kClaudeRemoved) changes.emplace(name, std::nullopt);
    changes.emplace("CLAUDE_CONFIG_DIR", home.string());
  }
  return changes;
}

std::expected<std::map<std::string, std::optional<std::string>>, ModelError> ModelAccounts::sign_in_environment(
    const ModelAccount& account) const {
  // Checked before the marker is touched, so a refused account keeps its files as they were.
  auto changes = QIV_TRY(cli_environment(account));
  const auto home = account_home(account.id);
  if (!home) return std::unexpected(model_account_unavailable_error(account.id));
  std::error_code error;
  std::filesystem::remove(*home / kSetupUnusedMarker, error);
  // A marker that was never there is fine; any other failure stops the sign-in, since the marker
  // would remain.
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(model_account_unavailable_error(account.id));
  }
  return changes;
}

// The same check as the Models view's account rows.
CliAccountStatus ModelAccounts::account_status(CliTool tool, const ModelAccount& account, std::stop_token stop) const {
  CliState state = cli_status_check(tool, account, std::move(stop));
  return CliAccountStatus{.installed = state.installed,
                          .signed_in = state.signed_in,
                          .detail = std::move(state.detail),
                          .email = std::move(state.identity)};
}

}  // namespace qiv::model

/*
 * Keeps the connected accounts, their cached token replies and the service addresses in memory,
 * each group behind its own lock, and the account list in connections.json as well. open() reads
 * the file once; account_put and accounts_remove then change only the list in memory, and the
 * change reaches the disk when the caller runs save(). Readers get copies, so no lock outlasts the
 * call that took it.
 */
#include "qiv/connect/connections/store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "qiv/connect/connections/connections_log.hpp"
#include "qiv/connect/keys/api_key_store.hpp"
#include "qiv/connect/limits.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"

template <>
struct qiv::rec::Form<qiv::connect::Account> {
  using A = qiv::connect::Account;
  static constexpr std::string_view name = "Account";
  // An entry that lacks one of these keys fails the whole file, which read_accounts then sets
  // aside. A new required key would do the same to files already written.
  static constexpr auto fields = Table{required("id", &A::id), required("provider", &A::provider),
                                       required("name", &A::name), required("scopes", &A::scopes),
                                       required("connected_at", &A::connected_at)};
};

namespace {
struct ConnectionsFile {
  std::vector<qiv::connect::Account> accounts;
};
}  // namespace

template <>
struct qiv::rec::Form<ConnectionsFile> {
  static constexpr std::string_view name = "File";
  // A file without the key reads as an empty list, not as a fault.
  static constexpr auto fields = Table{defaulted("accounts", &ConnectionsFile::accounts, always)};
};

namespace qiv::connect {

namespace {

// A rename refused because another program holds the file is tried again,
// 10 ms doubling to 250 ms per wait, for 2 s in all.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(10);
constexpr auto kLongestRetryWait = std::chrono::milliseconds(250);
// Compared before each wait, so the last wait may overrun it: 10 + 20 + 40 + 80 + 160 = 310 ms,
// then seven waits of 250 ms reach 2060 ms, and a thirteenth failed write is final.
constexpr auto kRetryBudget = std::chrono::milliseconds(2000);

// The file layer words a failed rename with the system's own text; the two
// that mean "held by someone else for now" are worth waiting out.
bool held_elsewhere(const FileError& error) {
  for (const int code : {EBUSY, ETXTBSY}) {
    // The match depends on the file layer ending its text with ": " and the system's words; if
    // that wording changes, the retries stop without any other sign.
    if (error.full_text().ends_with(std::string(": ") + std::strerror(code))) return true;
  }
  return false;
}

std::vector<Account> read_accounts(const std::filesystem::path& path) {
  auto text = read_owned_file(path, kConnectionsFileMaxBytes);
  if (!text) {
    // A missing file is the normal state before the first connection, so only other failures are
    // logged.
    if (text.error().kind != FileErrorKind::not_found) {
      log::warn(kConnectionsLog, "connections.json could not be read", {{"error", text.error().full_text()}});
    }
    return {};
  }
  if (!*text) return {};
  auto file = rec::read_text<ConnectionsFile>(**text);
  if (file) return std::move(file->accounts);
  // Moved before the warning is written, so that the warning can say where the file went or why it
  // stayed.
  auto aside = set_file_aside(path);
  log::warn(kConnectionsLog, "connections.json is not a list of accounts; it was set aside",
            {{"error", file.error().message},
             {"aside", aside ? aside->string() : "not moved: " + aside.error().full_text()}});
  return {};
}

}  // namespace

std::string connection_secret_name(std::string_view account_id) { return "account:" + std::string(account_id); }

ConnectionStore::ConnectionStore(std::filesystem::path path, Catalog catalog, SharedSecrets secrets,
                                 OAuthTransport transport, std::shared_ptr<ApiKeyStore> api_keys,
                                 std::vector<Account> accounts)
    : path_(std::move(path)),
      catalog_(std::move(catalog)),
      secrets_(std::move(secrets)),
      transport_(std::move(transport)),
      api_keys_(std::move(api_keys)),
      accounts_(std::move(accounts)) {}

std::shared_ptr<ConnectionStore> ConnectionStore::open(const std::filesystem::path& home, Catalog catalog,
                                                       SharedSecrets secrets, OAuthTransport transport) {
  // This must stay ahead of the return below, which moves `secrets` away.
  auto api_keys = std::make_shared<ApiKeyStore>(home, secrets);
  const auto path = home / "connections.json";
  auto accounts = read_accounts(path);
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<ConnectionStore>(new ConnectionStore(path, std::move(catalog), std::move(secrets),
                                                              std::move(transport), std::move(api_keys),
                                                              std::move(accounts)));
}

std::vector<Account> ConnectionStore::accounts() const {
  std::shared_lock read(accounts_mutex_);
  return accounts_;
}

// The file lock is held until return, through the retries too, so another save of the same file
// waits its turn.
std::expected<void, ConnectError> ConnectionStore::save() const {
  auto lock = FileLock::acquire(lock_path_for(path_));
  if (!lock) return std::unexpected(io_error(lock.error().full_text()));
  // Copied under the file's lock, so of two saves the later one writes the
  // later list.
  std::string text = print_json_pretty(rec::write_value(ConnectionsFile{accounts()}));
  if (text.ends_with('\n')) text.pop_back();
  auto wait = kFirstRetryWait;
  std::chrono::milliseconds waited{0};
  for (;;) {
    // Each retry writes the same text. An account changed during the waits is not in it and needs
    // a save of its own.
    auto written = write_file_whole(path_, text);
    if (written) return {};
    // A failure other than a held file is returned at once, since waiting would not cure it.
    if (!held_elsewhere(written.error()) || waited >= kRetryBudget) {
      return std::unexpected(io_error(written.error().full_text()));
    }
    std::this_thread::sleep_for(wait);
    waited += wait;
    wait = std::min(wait * 2, kLongestRetryWait);
  }
}

std::optional<Account> ConnectionStore::account_for_capability(const Capability& capability) const {
  if (!capability.provider) return std::nullopt;
  // The loop runs over a copy of the list, so the move below takes nothing from the store.
  for (auto& account : accounts()) {
    if (account.provider != *capability.provider) continue;
    // A capability without scopes is met by the provider's first account. One that asks for A
    // accepts an account with A and B, but not one with B alone.
    const bool holds_all = std::ranges::all_of(
        capability.scopes, [&](const std::string& scope) { return std::ranges::find(account.scopes, scope) != account.scopes.end(); });
    if (holds_all) return std::move(account);
  }
  return std::nullopt;
}

// Keeping a known account at its place also keeps account_for_capability's choice steady, as the
// first match wins.
void ConnectionStore::account_put(Account account) {
  std::unique_lock write(accounts_mutex_);
  const auto found = std::ranges::find(accounts_, account.id, &Account::id);
  if (found != accounts_.end()) {
    *found = std::move(account);
  } else {
    accounts_.push_back(std::move(account));
  }
}

// A file may list an id twice, so the search does not stop at the first match. The cached token
// and the stored secret are left alone; forget_token drops the former.
std::vector<Account> ConnectionStore::accounts_remove(std::string_view id) {
  std::unique_lock write(accounts_mutex_);
  std::vector<Account> removed;
  std::erase_if(accounts_, [&](Account& account) {
    if (account.id != id) return false;
    removed.push_back(std::move(account));
    return true;
  });
  return removed;
}

// The reply comes back as it was stored, with no check of its age; that is left to the caller.
std::optional<TokenReply> ConnectionStore::token_cached(std::string_view id) const {
  std::lock_guard hold(tokens_mutex_);
  const auto found = tokens_.find(id);
  if (found == tokens_.end()) return std::nullopt;
  return found->second;
}

void ConnectionStore::token_cache(std::string_view id, TokenReply reply) {
  std::lock_guard hold(tokens_mutex_);
  tokens_.insert_or_assign(std::string(id), std::move(reply));
}

void ConnectionStore::forget_token(std::string_view id) {
  std::lock_guard hold(tokens_mutex_);
  // An id that is not cached is no error.
  if (const auto found = tokens_.find(id); found != tokens_.end()) tokens_.erase(found);
}

// Returns a string of its own, so the result outlives both the lock and the text behind
// `fallback`.
std::string ConnectionStore::base_address(std::string_view service, std::string_view fallback) const {
  std::lock_guard hold(addresses_mutex_);
  const auto found = base_addresses_.find(service);
  return found == base_addresses_.end() ? std::string(fallback) : found->second;
}

void ConnectionStore::set_base_address(std::string service, std::string address) {
  std::lock_guard hold(addresses_mutex_);
  base_addresses_.insert_or_assign(std::move(service), std::move(address));
}

}  // namespace qiv::connect

// The accounts a person has connected at outside services, for one runtime:
// `connections.json` in the home folder (the list, in connection order),
// each account's refresh token in the secret backend under
// connection_secret_name, a cache of each account's current TokenReply, the
// catalogue, the API-key and model-account stores of the same home and
// secrets, and the transport every connection request uses.
//
//   auto store = ConnectionStore::open(home, Catalog::builtin(), secrets);
//   if (auto account = store->account_for_capability(*mail)) ...
//
// The list sits behind a read-write lock held only while it is copied or
// changed; the token cache behind a mutex of its own; never both at once,
// and neither across a file write or a secret call. A file that does not
// read as a list of accounts is set aside ("connections.json.bad-<n>") with
// a warning, never read as empty and then overwritten, so the accounts whose
// tokens stay in the secret backend can still be found.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/connections/catalog.hpp"
#include "qiv/connect/connections/oauth.hpp"
#include "qiv/connect/connections/tokens.hpp"
#include "qiv/connect/error.hpp"
#include "qiv/connect/secrets/backend.hpp"

namespace qiv::runtime {
class ToolAdapter;
}  // namespace qiv::runtime

namespace qiv::connect {

class ApiKeyStore;

struct Account {
  std::string id;        // the provider's id, ":" and the identity the provider gave
  std::string provider;
  std::string name;      // shown for the account: its e-mail, else its subject
  std::vector<std::string> scopes;  // in the order first granted
  std::int64_t connected_at = 0;    // seconds since 1970 UTC of the last connection
  friend bool operator==(const Account&, const Account&) = default;
};

// "account:" and the account id: the secret that holds its refresh token.
std::string connection_secret_name(std::string_view account_id);

class ConnectionStore;

// A sign-in begun by ConnectionStore::connect, its listener open until it is
// finished or dropped.
struct PendingConnection {
  PendingSignIn sign_in;
  Provider provider;
  std::vector<std::string> requested_scopes;  // held by the provider's accounts, then the capability's
  std::shared_ptr<ConnectionStore> store;

  // Waits for the browser under the limit, exchanges the code and records the
  // account: the id is the provider's id, ":" and the ID token's `sub`, the
  // name its `email` (else the `sub`); the scopes grow from the account's
  // earlier ones by the granted (else the requested) ones. Lasting changes,
  // once identity and refresh token are settled: the secret, the list entry
  // (in place when the id is known), the token cache, connections.json.
  [[nodiscard]] std::expected<Account, ConnectError> finish(
      std::chrono::nanoseconds time_limit, std::stop_token stop = {},
      const model::Environment& env = model::process_environment()) &&;
};

class ConnectionStore : public std::enable_shared_from_this<ConnectionStore> {
 public:
  // Never fails: an absent or unreadable file is an empty list.
  static std::shared_ptr<ConnectionStore> open(const std::filesystem::path& home, Catalog catalog,
                                               SharedSecrets secrets, OAuthTransport transport = oauth_transport());

  const Catalog& catalog() const { return catalog_; }
  const SharedSecrets& secrets() const { return secrets_; }
  const OAuthTransport& transport() const { return transport_; }
  const std::shared_ptr<ApiKeyStore>& api_keys() const { return api_keys_; }
  const std::filesystem::path& path() const { return path_; }

  std::vector<Account> accounts() const;
  // Writes the list as it stands under the file's lock: pretty-printed, no
  // final line break. Io on failure; the list keeps the change.
  [[nodiscard]] std::expected<void, ConnectError> save() const;

  // The first account of the capability's provider holding all its scopes.
  std::optional<Account> account_for_capability(const Capability& capability) const;
  const Capability* capability_for_need(std::string_view need) const { return catalog_.capability_for_need(need); }

  // The account of that id replaced at its place, or appended.
  void account_put(Account account);
  // Every account of that id taken out; the ones removed.
  std::vector<Account> accounts_remove(std::string_view id);

  // Checks the capability ("unknown capability `{}`", "{label} needs no
  // account", "unknown provider `{}`", "this build of QIV has no sign-in for
  // {label}", in that order, no port opened for any) and begins its sign-in:
  // the pending connection and the address the person must open.
  [[nodiscard]] std::expected<std::pair<PendingConnection, std::string>, ConnectError> connect(
      std::string_view capability_id, const model::Environment& env = model::process_environment());

  // The adapter carrying the capability's actions for the account that
  // serves it (connection_service_adapter of its service); none without a
  // provider, a service or such an account.
  std::shared_ptr<runtime::ToolAdapter> tools_for(const Capability& capability) const;
  // tools_for of every capability, in catalogue order, the nones left out.
  std::vector<std::shared_ptr<runtime::ToolAdapter>> connected_tools() const;

  std::optional<TokenReply> token_cached(std::string_view id) const;
  void token_cache(std::string_view id, TokenReply reply);
  void forget_token(std::string_view id);

  // Where a service's interface is reached ("google.mail"): the address set
  // for it, else `fallback`. Tests point a service at a loopback fake.
  std::string base_address(std::string_view service, std::string_view fallback) const;
  void set_base_address(std::string service, std::string address);

 private:
  ConnectionStore(std::filesystem::path path, Catalog catalog, SharedSecrets secrets, OAuthTransport transport,
                  std::shared_ptr<ApiKeyStore> api_keys, std::vector<Account> accounts);

  const std::filesystem::path path_;
  const Catalog catalog_;
  const SharedSecrets secrets_;
  const OAuthTransport transport_;
  const std::shared_ptr<ApiKeyStore> api_keys_;
  mutable std::shared_mutex accounts_mutex_;
  std::vector<Account> accounts_;
  mutable std::mutex tokens_mutex_;
  std::map<std::string, TokenReply, std::less<>> tokens_;
  mutable std::mutex addresses_mutex_;
  std::map<std::string, std::string, std::less<>> base_addresses_;
};

using SharedConnections = std::shared_ptr<ConnectionStore>;

}  // namespace qiv::connect

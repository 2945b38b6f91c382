// Connecting an account: ConnectionStore::connect and PendingConnection::finish.
#include <fmt/format.h>

#include <algorithm>

#include "qiv/connect/connections/store.hpp"

namespace qiv::connect {

namespace {

// Appends the items not yet in the list and leaves those already there in place. Repeats within
// `more` collapse too: [a] with [b, a, b] gives [a, b].
void add_once(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& item : more) {
    if (std::ranges::find(list, item) == list.end()) list.push_back(item);
  }
}

}  // namespace

// Begins a sign-in and returns it with the address to open in the browser. Every check that can
// fail from the catalog or the environment comes before begin_sign_in, so a refused capability
// starts nothing.
std::expected<std::pair<PendingConnection, std::string>, ConnectError> ConnectionStore::connect(
    std::string_view capability_id, const model::Environment& env) {
  const Capability* capability = catalog_.find_capability(capability_id);
  if (capability == nullptr) return std::unexpected(unknown_capability(capability_id));
  if (!capability->provider) {
    return std::unexpected(connect_error(ConnectErrorKind::NotSetUp, capability->label + " needs no account"));
  }
  const Provider* provider = catalog_.provider(*capability->provider);
  if (provider == nullptr) {
    return std::unexpected(
        connect_error(ConnectErrorKind::NotSetUp, fmt::format("unknown provider `{}`", *capability->provider)));
  }
  // Which account the user will pick is known only in finish, so the scopes held by all accounts
  // of this provider are asked for again, ahead of the new ones.
  std::vector<std::string> scopes;
  for (const auto& account : accounts()) {
    if (account.provider == provider->id) add_once(scopes, account.scopes);
  }
  add_once(scopes, capability->scopes);
  auto client_id = provider->oauth.resolve_client_id(env);
  if (!client_id) {
    return std::unexpected(
        connect_error(ConnectErrorKind::NotSetUp, "this build of QIV has no sign-in for " + provider->label));
  }
  auto [sign_in, address] = QIV_TRY(begin_sign_in(*provider, std::move(*client_id), scopes));
  // The pending sign-in owns a copy of the provider and a shared reference to the store, so both
  // last until finish. shared_from_this needs the store itself to be owned by a shared_ptr.
  PendingConnection pending{.sign_in = std::move(sign_in),
                            .provider = *provider,
                            .requested_scopes = std::move(scopes),
                            .store = shared_from_this()};
  return std::pair{std::move(pending), std::move(address)};
}

std::expected<Account, ConnectError> PendingConnection::finish(std::chrono::nanoseconds time_limit,
                                                               std::stop_token stop,
                                                               const model::Environment& env) && {
  // The listener closes when this function ends, whatever its outcome.
  PendingConnection self = std::move(*this);
  const TokenReply reply = QIV_TRY(complete_sign_in(self.sign_in, time_limit, self.store->transport(), stop, env));
  const auto unnamed = [&] {
    return connect_error(ConnectErrorKind::Provider, self.provider.label + " did not say which account");
  };
  if (!reply.id_token) return std::unexpected(unnamed());
  const auto subject = id_token_claim(*reply.id_token, "sub");
  if (!subject) return std::unexpected(unnamed());
  // The subject identifies the account because an e-mail address can change; the address is only
  // the name shown. Provider google with subject 1077 gives the id "google:1077".
  const std::string name = id_token_claim(*reply.id_token, "email").value_or(*subject);
  const std::string id = self.provider.id + ":" + *subject;

  // Signing in again to a known account starts from the scopes it already holds, so a narrower
  // reply does not shrink them.
  std::vector<std::string> scopes;
  for (const auto& account : self.store->accounts()) {
    if (account.id == id) scopes = account.scopes;
  }
  // OAuth lets the server leave out the scopes when it granted exactly what was asked, so none in
  // the reply means the requested ones.
  add_once(scopes, reply.scopes.empty() ? self.requested_scopes : reply.scopes);

  const std::string secret = connection_secret_name(id);
  // The refresh token is stored before the account is recorded, so no account is added without
  // one. A reply that brings none passes only if an earlier sign-in saved one under the same id.
  if (reply.refresh_token) {
    QIV_TRY(self.store->secrets()->put(secret, *reply.refresh_token));
  } else if (!QIV_TRY(self.store->secrets()->get(secret))) {
    return std::unexpected(
        connect_error(ConnectErrorKind::Provider, self.provider.label + " gave no lasting sign-in; try again"));
  }
  Account account{.id = id,
                  .provider = self.provider.id,
                  .name = name,
                  .scopes = std::move(scopes),
                  .connected_at = static_cast<std::int64_t>(self.store->transport().clock->unix_ms() / 1000)};
  // Memory changes before the file does: if save fails, the caller gets the error while the
  // account and its cached token stay usable in this process.
  self.store->account_put(account);
  self.store->token_cache(id, reply);
  QIV_TRY(self.store->save());
  return account;
}

}  // namespace qiv::connect

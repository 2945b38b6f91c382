/*
 * Lists the capabilities with their present state and disconnects accounts, giving the results as
 * JSON or as a sentence. Capabilities without a provider are judged by the tool namespaces on
 * offer, the others by the store's accounts and the client id in the environment. Disconnecting
 * finds one account, tries to revoke its token at the provider, then removes the secret, the
 * cached token and the account before saving.
 */
#include "qiv/connect/connections/disconnect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qiv/connect/connections/connections_log.hpp"
#include "qiv/core/log.hpp"
#include "qiv/model/http/wire_text.hpp"

namespace qiv::connect {

namespace {

std::string_view state_name(CapabilityState state) {
  switch (state) {
    case CapabilityState::ready: return "ready";
    case CapabilityState::connect: return "connect";
    case CapabilityState::off: return "off";
    case CapabilityState::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enum. With no default in the switch, compilers can still
  // warn when a new state is not handled.
  return "unavailable";
}

// One served tool is enough for a row. With none, the capability is left out of the list
// altogether instead of being shown as unavailable.
std::optional<CapabilityRow> builtin_row(const Capability& capability, const std::vector<std::string>& namespaces) {
  const bool served = std::ranges::any_of(capability.tools, [&](const std::string& tool) {
    return std::ranges::find(namespaces, tool) != namespaces.end();
  });
  if (!served) return std::nullopt;
  return CapabilityRow{.id = capability.id,
                       .label = capability.label,
                       .says = capability.says,
                       .provider = std::nullopt,
                       .account = std::nullopt,
                       .state = CapabilityState::ready,
                       .why = std::nullopt};
}

}  // namespace

Json capability_view_json(const CapabilityView& view) {
  const auto& row = view.row;
  Json out{{"id", row.id}, {"label", row.label}, {"says", row.says}, {"state", state_name(row.state)}};
  // `why` appears only for an unavailable capability and `switch` only when true, so readers must
  // accept their absence; `added` is written every time.
  if (row.state == CapabilityState::unavailable) out["why"] = row.why.value_or("");
  if (row.provider) out["provider"] = *row.provider;
  if (row.account) out["account"] = *row.account;
  out["added"] = view.added;
  if (view.can_switch) out["switch"] = true;
  return out;
}

std::vector<CapabilityRow> catalog_capability_rows(const Catalog& catalog, const std::vector<std::string>& namespaces) {
  std::vector<CapabilityRow> rows;
  for (const auto& capability : catalog.capabilities) {
    // There is no store to ask here, so capabilities that need an account are skipped.
    if (capability.provider) continue;
    if (auto row = builtin_row(capability, namespaces)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<CapabilityRow> capability_rows(const ConnectionStore& store, const std::vector<std::string>& namespaces,
                                           const model::Environment& env) {
  std::vector<CapabilityRow> rows;
  for (const auto& capability : store.catalog().capabilities) {
    if (!capability.provider) {
      if (auto row = builtin_row(capability, namespaces)) rows.push_back(std::move(*row));
      continue;
    }
    // Starts as unavailable, so a branch below has to raise the state or give the reason.
    CapabilityRow row{.id = capability.id,
                      .label = capability.label,
                      .says = capability.says,
                      .provider = std::nullopt,
                      .account = std::nullopt,
                      .state = CapabilityState::unavailable,
                      .why = std::nullopt};
    const Provider* provider = store.catalog().provider(*capability.provider);
    if (provider == nullptr) {
      row.why = fmt::format("unknown provider `{}`", *capability.provider);
    } else {
      row.provider = provider->label;
      // An account is looked for before the client id, so a connected capability stays ready even
      // when the environment no longer supplies an id.
      if (auto account = store.account_for_capability(capability)) {
        row.state = CapabilityState::ready;
        row.account = std::move(account->name);
      } else if (provider->oauth.resolve_client_id(env)) {
        row.state = CapabilityState::connect;
      } else {
        row.why = fmt::format("this build of QIV cannot sign in to {} yet", provider->label);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Accepts an account id, a provider id or the id or label of a capability, in that order. An error
// before the secret is removed leaves the local records as they were.
std::expected<Disconnected, ConnectError> capability_disconnect_run(std::string_view name,
                                                                    const SharedConnections& store,
                                                                    std::stop_token stop,
                                                                    const model::Environment& env) {
  if (!store) return std::unexpected(connect_error(ConnectErrorKind::NotSetUp, std::string(kNoConnections)));
  std::optional<Account> found;
  for (const auto& account : store->accounts()) {
    // The first match wins: with two Google accounts, "google" takes the one listed first, while
    // "google:2" names the other exactly.
    if (account.id == name || account.provider == name) {
      found = account;
      break;
    }
  }
  if (!found) {
    if (const auto* capability = store->catalog().find_capability(name)) found = store->account_for_capability(*capability);
  }
  if (!found) {
    return std::unexpected(connect_error(ConnectErrorKind::NotConnected, fmt::format("`{}` is not connected", name)));
  }
  const std::string secret = connection_secret_name(found->id);
  const Provider* provider = store->catalog().provider(found->provider);
  // Read before the removal below, because revoking needs the token itself.
  const auto token = QIV_TRY(store->secrets()->get(secret));
  // With no saved token there is nothing to withdraw, so this counts as revoked.
  bool revoked = !token;
  if (provider != nullptr && token && provider->oauth.revoke_url) {
    if (auto done = revoke_token(store->transport(), *provider, *token, stop, env); done) {
      revoked = true;
    } else {
      // A failed revocation is only logged, so that an unreachable provider does not stop the
      // local removal; `revoked` stays false and the reply tells the user.
      log::warn(kConnectionsLog, fmt::format("revoke {}: {}", found->id, done.error().message));
    }
  }
  // The secret goes first: if removing it fails, the account is still listed and the disconnect
  // can be tried again.
  QIV_TRY(store->secrets()->remove(secret));
  store->forget_token(found->id);
  store->accounts_remove(found->id);
  // The account is already gone from memory here, so a failed save returns an error without
  // bringing it back.
  QIV_TRY(store->save());
  return Disconnected{.account = std::move(*found),
                      .provider_label = provider != nullptr ? provider->label : found->provider,
                      .revoked = revoked};
}

// Puts the account's fields and the revocation result side by side in one object, with no nested
// account.
Json disconnected_json(const Disconnected& gone) {
  const auto& a = gone.account;
  return Json{{"id", a.id},         {"provider", a.provider},         {"name", a.name},
              {"scopes", a.scopes}, {"connected_at", a.connected_at}, {"revoked", gone.revoked}};
}

std::string disconnected_reply(const Disconnected& gone) {
  if (gone.revoked) {
    return fmt::format("Disconnected {}. QIV's access is revoked; every capability it served needs connecting again.",
                       gone.account.name);
  }
  // Without a confirmed revocation the grant may still stand at the provider, so the text sends
  // the user there to remove it.
  return fmt::format(
      "Disconnected {} here, but {} did not confirm that QIV's access is revoked: remove it in your {} account.",
      gone.account.name, gone.provider_label, gone.provider_label);
}

}  // namespace qiv::connect

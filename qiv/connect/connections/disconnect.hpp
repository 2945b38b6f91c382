// What the host shows of the connections and how an account is let go:
// the row of each capability, the `capabilities` call's record, and the
// disconnection that `capability_disconnect` and `/disconnect` run.
//
//   auto rows = store->capability_rows(namespaces);   // catalogue order
//   auto gone = QIV_TRY(capability_disconnect_run("mail", store, stop));
//   reply(disconnected_reply(gone));
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/connections/store.hpp"
#include "qiv/core/json.hpp"

namespace qiv::connect {

// What a runtime without a connection store answers every connection call.
inline constexpr std::string_view kNoConnections = "this app connects no accounts";

enum class CapabilityState { ready, connect, off, unavailable };

struct CapabilityRow {
  std::string id;
  std::string label;
  std::string says;
  std::optional<std::string> provider;  // the provider's label
  std::optional<std::string> account;   // the serving account's name
  CapabilityState state = CapabilityState::unavailable;
  std::optional<std::string> why;       // with unavailable
  friend bool operator==(const CapabilityRow&, const CapabilityRow&) = default;
};

// A row as the `capabilities` call answers it.
struct CapabilityView {
  CapabilityRow row;
  bool added = false;        // from a tool server the person added
  bool can_switch = false;   // written as "switch": the person turns it on and off
};

// {"id","label","says","state"[,"why"][,"provider"][,"account"],"added"[,"switch": true]}.
Json capability_view_json(const CapabilityView& view);

// The rows of the capabilities without a provider that one of `namespaces`
// serves, each ready: what a runtime without connections shows.
std::vector<CapabilityRow> catalog_capability_rows(const Catalog& catalog, const std::vector<std::string>& namespaces);

// The store's rows: those above, and one per capability with a provider:
// ready with the account serving it; else connect when the provider has a
// client id; else unavailable "this build of QIV cannot sign in to {label}
// yet" ("unknown provider `{}`" for a provider the catalogue lacks).
std::vector<CapabilityRow> capability_rows(const ConnectionStore& store, const std::vector<std::string>& namespaces,
                                           const model::Environment& env = model::process_environment());

struct Disconnected {
  Account account;
  std::string provider_label;
  // The provider confirmed the revocation, or no refresh token was held.
  bool revoked = false;
};

// The account named by its id, its provider's id, or a capability it
// serves; its refresh token revoked at the provider (2xx and 400 count as
// revoked; a failure is logged "revoke {id}: {error}" and does not stop the
// rest), then its secret, its cached token, its list entry and the file, in
// that order. Without a store: NotSetUp "this app connects no accounts";
// nothing found: NotConnected "`{}` is not connected".
[[nodiscard]] std::expected<Disconnected, ConnectError> capability_disconnect_run(
    std::string_view name, const SharedConnections& store, std::stop_token stop = {},
    const model::Environment& env = model::process_environment());

// The account's five keys, then "revoked".
Json disconnected_json(const Disconnected& gone);

// "Disconnected {name}. QIV's access is revoked; every capability it served
// needs connecting again.", or, when the provider did not confirm,
// "Disconnected {name} here, but {provider} did not confirm that QIV's
// access is revoked: remove it in your {provider} account."
std::string disconnected_reply(const Disconnected& gone);

}  // namespace qiv::connect

// The catalogue of outside services a person can sign in to (providers) and
// of the capabilities agents can be given, some of which need an account at
// a provider. One catalogue is built in (Catalog::builtin); everything that
// needs to know what can be connected reads it.
//
//   const Catalog catalog = Catalog::builtin();
//   const Capability* mail = catalog.find_capability(" Mail ");   // "mail"
//   const Capability* need = catalog.capability_for_need("email my colleague");
//   auto id = catalog.provider("google")->oauth.resolve_client_id(env);
//
// Lookups answer the first match in array order. Google's endpoint and scope
// addresses are settings (GoogleAddresses): the public values by default, and
// for tests a loopback origin in place of the endpoints' (the origin of an
// address that is not loopback is refused).
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/error.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::connect {

struct OAuth {
  std::string auth_url;
  std::string token_url;
  std::optional<std::string> revoke_url;  // none: disconnecting revokes nothing
  std::string client_id;                  // empty: none
  std::optional<std::string> client_id_env;
  std::optional<std::string> client_secret;
  std::optional<std::string> client_secret_env;
  std::vector<std::string> identity_scopes;
  std::map<std::string, std::string> params;  // appended in key order

  // The variable named by client_id_env when set, UTF-8 and not blank (as
  // written, not trimmed); else client_id when not blank; else none.
  std::optional<std::string> resolve_client_id(const model::Environment& env = model::process_environment()) const;
  // The variable named by client_secret_env when set, UTF-8 and not blank;
  // else client_secret as written, blank too; else none.
  std::optional<std::string> resolve_client_secret(
      const model::Environment& env = model::process_environment()) const;

  friend bool operator==(const OAuth&, const OAuth&) = default;
};

struct Provider {
  std::string id;
  std::string label;
  OAuth oauth;
  friend bool operator==(const Provider&, const Provider&) = default;
};

struct Capability {
  std::string id;
  std::string label;
  std::string says;  // lower-case phrase used inside sentences
  std::vector<std::string> tools;  // the tool namespaces of its actions
  std::optional<std::string> provider;
  std::optional<std::string> service;
  std::vector<std::string> scopes;
  friend bool operator==(const Capability&, const Capability&) = default;
};

// Where Google's OAuth endpoints and API scopes live.
struct GoogleAddresses {
  std::string accounts_origin = "https://accounts.google.com";  // the authorization endpoint's
  std::string oauth2_origin = "https://oauth2.googleapis.com";   // the token and revocation endpoints'
  std::string api_origin = "https://www.googleapis.com";         // in front of the scope paths

  // Both endpoint origins replaced by `origin` ("http://127.0.0.1:8123", no
  // path), which must name a loopback host; else Provider "the OAuth origin
  // `{}` is not a loopback address".
  [[nodiscard]] static std::expected<GoogleAddresses, ConnectError> with_endpoint_origin(std::string_view origin);
  // With QIV_GOOGLE_OAUTH_ORIGIN set, its endpoint origin (one that is not
  // loopback is logged and Google's own kept); else Google's.
  static GoogleAddresses from_env(const model::Environment& env = model::process_environment());
};

// Where a connection may send a request: any https address, and http only to
// a loopback host (localhost, 127.x.y.z, [::1]).
bool oauth_address_allowed(std::string_view url);

struct Catalog {
  std::vector<Provider> providers;
  std::vector<Capability> capabilities;

  // The built-in catalogue, parsed on every call (callers keep it). A parse
  // failure is a defect: fatal "the built-in catalog is valid".
  static Catalog builtin(const GoogleAddresses& google = {});
  // A catalogue text; "missing field `says`", "duplicate field `label`", ...
  [[nodiscard]] static std::expected<Catalog, ConnectError> parse(std::string_view text);

  // Trimmed, ASCII letters lowered; the first capability whose id equals it
  // byte for byte or whose label, ASCII-lowered, equals it.
  const Capability* find_capability(std::string_view text) const;
  // The first provider of exactly this id.
  const Provider* provider(std::string_view id) const;
  // The capability with a provider that serves an agent's need: found by
  // find_capability, else the first with a provider whose id, lowered label
  // or one of its tools the fully lowered need contains.
  const Capability* capability_for_need(std::string_view need) const;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

}  // namespace qiv::connect

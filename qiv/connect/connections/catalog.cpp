/*
 * Carries the built-in catalogue as a text template and reads it, like a catalogue text from
 * elsewhere, through one parser driven by the field tables below. GoogleAddresses supplies the
 * origins that are put into the template before parsing, so endpoints and scopes follow the same
 * settings. The address helpers split an address into scheme and authority and decide whether it
 * is https or loopback. Lookups return pointers into the catalogue's own vectors, so a result is
 * valid only while that catalogue lives and its vectors are not changed.
 */
#include "qiv/connect/connections/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "qiv/connect/connections/connections_log.hpp"
#include "qiv/core/ascii_case.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"

template <>
struct qiv::rec::Form<qiv::connect::OAuth> {
  using O = qiv::connect::OAuth;
  static constexpr std::string_view name = "OAuth";
  // Only the two endpoints are required. A provider without a client id still parses, and the lack
  // of one shows later, when resolve_client_id answers none.
  static constexpr auto fields = Table{required("auth_url", &O::auth_url),
                                       required("token_url", &O::token_url),
                                       defaulted("revoke_url", &O::revoke_url, omit_none),
                                       defaulted("client_id", &O::client_id, always),
                                       defaulted("client_id_env", &O::client_id_env, omit_none),
                                       defaulted("client_secret", &O::client_secret, omit_none),
                                       defaulted("client_secret_env", &O::client_secret_env, omit_none),
                                       defaulted("identity_scopes", &O::identity_scopes, always),
                                       defaulted("params", &O::params, always)};
};

template <>
struct qiv::rec::Form<qiv::connect::Provider> {
  using P = qiv::connect::Provider;
  static constexpr std::string_view name = "Provider";
  static constexpr auto fields =
      Table{required("id", &P::id), required("label", &P::label), required("oauth", &P::oauth)};
};

template <>
struct qiv::rec::Form<qiv::connect::Capability> {
  using C = qiv::connect::Capability;
  // This name appears in parse errors, as in "struct Capability with 7 elements".
  static constexpr std::string_view name = "Capability";
  // The order matters: a capability may also be written as an array, whose elements are matched to
  // these fields by position. With the required ones first, an array of four can leave out the
  // last three.
  static constexpr auto fields = Table{required("id", &C::id),
                                       required("label", &C::label),
                                       required("says", &C::says),
                                       required("tools", &C::tools),
                                       defaulted("provider", &C::provider, omit_none),
                                       defaulted("service", &C::service, omit_none),
                                       defaulted("scopes", &C::scopes, always)};
};

template <>
struct qiv::rec::Form<qiv::connect::Catalog> {
  using C = qiv::connect::Catalog;
  static constexpr std::string_view name = "Catalog";
  // With both lists defaulted, "{}" is a valid, empty catalogue.
  static constexpr auto fields =
      Table{defaulted("providers", &C::providers, always), defaulted("capabilities", &C::capabilities, always)};
};

namespace qiv::connect {

namespace {

// The catalogue as the program carries it; {0} the authorization endpoint's
// origin, {1} the token and revocation endpoints', {2} the API address in
// front of the scope paths.
constexpr std::string_view kBuiltinText = R"({{
  "providers": [
    {{
      "id": "google",
      "label": "Google",
      "oauth": {{
        "auth_url": "{0}/o/oauth2/v2/auth",
        "token_url": "{1}/token",
        "revoke_url": "{1}/revoke",
        "client_id": "",
        "client_id_env": "QIV_GOOGLE_CLIENT_ID",
        "client_secret_env": "QIV_GOOGLE_CLIENT_SECRET",
        "identity_scopes": ["openid", "email"],
        "params": {{"access_type": "offline", "include_granted_scopes": "true", "prompt": "consent"}}
      }}
    }}
  ],
  "capabilities": [
    {{"id": "web", "label": "Web", "says": "search the web and read pages", "tools": ["web"]}},
    {{"id": "files", "label": "Files", "says": "read and write files in the project folder", "tools": ["files"]}},
    {{"id": "browser", "label": "Browser", "says": "open sites, click and type in them", "tools": ["browser"]}},
    {{"id": "computer", "label": "Computer", "says": "use the apps on this computer, one agent at a time",
     "tools": ["computer"]}},
    {{"id": "code", "label": "Run code", "says": "run programs on the project's files, without network",
     "tools": ["code"]}},
    {{"id": "mail", "label": "Mail", "says": "send email from your account", "tools": ["mail"],
     "provider": "google", "service": "google.mail", "scopes": ["{2}/auth/gmail.send"]}},
    {{"id": "calendar", "label": "Calendar", "says": "see your events and add new ones", "tools": ["calendar"],
     "provider": "google", "service": "google.calendar", "scopes": ["{2}/auth/calendar.events"]}}
  ]
}})";

// Trimming serves only the blank test; the value is returned with its spaces.
std::optional<std::string> not_blank(const model::Environment& env, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  auto value = env.text(*name);
  if (!value || trim_unicode_whitespace(*value).empty()) return std::nullopt;
  return value;
}

// Empty text is refused, which rules out "localhost:" with no port and "127..0.1" with a missing
// part.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "localhost", "[::1]" or a dotted 127.x.y.z, optionally with ":port".
bool loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  // Brackets are handled first because the address inside has colons of its own, which the port
  // search below would take for a port separator. "[::1]:80" splits into "[::1]" and ":80"; other
  // spellings of the same address are refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1)))) return false;
    return host == "[::1]";
  }
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
  }
  if (ascii_lowered(host) == "localhost") return true;
  // Only a first filter: a name such as "127.example" passes it and is turned away by the digit
  // check in the loop.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::size_t start = 0; start <= host.size(); ++parts) {
    const auto dot = std::min(host.find('.', start), host.size());
    if (!all_digits(host.substr(start, dot - start)) || dot - start > 3) return false;
    start = dot + 1;
  }
  return parts == 4;
}

// The scheme and authority of an address: ("http", "127.0.0.1:80") for
// "http://127.0.0.1:80/token?x"; none without "://".
std::optional<std::pair<std::string_view, std::string_view>> origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash. Without one the search gives
  // npos and substr takes everything left.
  return std::pair{url.substr(0, sep), rest.substr(0, rest.find_first_of("/?#"))};
}

}  // namespace

bool oauth_address_allowed(std::string_view url) {
  const auto origin = origin_of(url);
  // What stands before an '@' is user information and not the host: with "a@b" the request goes to
  // b. Refusing it, and an empty authority, means the part examined is the host and port alone.
  if (!origin || origin->second.empty() || origin->second.find('@') != std::string_view::npos) return false;
  if (ascii_lowered(origin->first) == "https") return true;
  return ascii_lowered(origin->first) == "http" && loopback_authority(origin->second);
}

std::optional<std::string> OAuth::resolve_client_id(const model::Environment& env) const {
  // A variable that is set but blank does not hide the catalogue's own client id.
  if (auto value = not_blank(env, client_id_env)) return value;
  if (!trim_unicode_whitespace(client_id).empty()) return client_id;
  return std::nullopt;
}

std::optional<std::string> OAuth::resolve_client_secret(const model::Environment& env) const {
  if (auto value = not_blank(env, client_secret_env)) return value;
  return client_secret;
}

std::expected<GoogleAddresses, ConnectError> GoogleAddresses::with_endpoint_origin(std::string_view origin) {
  const auto parts = origin_of(origin);
  const bool bare = parts && origin.size() == parts->first.size() + 3 + parts->second.size();
  // Compared as written, so an upper-case scheme is refused here although oauth_address_allowed
  // takes one.
  const bool web = parts && (parts->first == "http" || parts->first == "https");
  // `!bare` has to stay first: it is true when `parts` is none, and the tests after it that
  // dereference `parts` are then skipped.
  if (!bare || !web || parts->second.find('@') != std::string_view::npos || !loopback_authority(parts->second)) {
    return std::unexpected(connect_error(ConnectErrorKind::Provider,
                                         fmt::format("the OAuth origin `{}` is not a loopback address", origin)));
  }
  GoogleAddresses addresses;
  // `api_origin` keeps its default, so the scopes in the catalogue stay the real ones even when
  // the endpoints are local.
  addresses.accounts_origin = std::string(origin);
  addresses.oauth2_origin = std::string(origin);
  return addresses;
}

GoogleAddresses GoogleAddresses::from_env(const model::Environment& env) {
  const auto origin = env.text("QIV_GOOGLE_OAUTH_ORIGIN");
  if (!origin) return {};
  auto addresses = with_endpoint_origin(*origin);
  if (addresses) return std::move(*addresses);
  log::warn(kConnectionsLog, "QIV_GOOGLE_OAUTH_ORIGIN ignored", {{"error", addresses.error().message}});
  return {};
}

Catalog Catalog::builtin(const GoogleAddresses& google) {
  // Formatting comes first because it turns the doubled braces of the template into single JSON
  // braces. The origins go in without JSON escaping, so they must hold no quote or backslash.
  auto catalog = parse(fmt::format(kBuiltinText, google.accounts_origin, google.oauth2_origin, google.api_origin));
  if (!catalog) fatal("the built-in catalog is valid");
  return std::move(*catalog);
}

std::expected<Catalog, ConnectError> Catalog::parse(std::string_view text) {
  auto catalog = rec::read_text<Catalog>(text);
  if (!catalog) return std::unexpected(connect_error(ConnectErrorKind::Provider, catalog.error().message));
  return std::move(*catalog);
}

const Capability* Catalog::find_capability(std::string_view text) const {
  // Only the wanted text is lowered for the id comparison, so an id must be stored in lower case
  // to be found by it. The label is lowered on both sides.
  const std::string wanted = ascii_lowered(trim_unicode_whitespace(text));
  const auto found = std::ranges::find_if(
      capabilities, [&](const Capability& c) { return c.id == wanted || ascii_lowered(c.label) == wanted; });
  return found == capabilities.end() ? nullptr : &*found;
}

const Provider* Catalog::provider(std::string_view id) const {
  const auto found = std::ranges::find(providers, id, &Provider::id);
  return found == providers.end() ? nullptr : &*found;
}

const Capability* Catalog::capability_for_need(std::string_view need) const {
  // An exact match wins over the search below, but only when it has a provider. "web" is found and
  // passed over, and since the loop skips capabilities without a provider too, the answer for it
  // is none.
  if (const auto* named = find_capability(need); named != nullptr && named->provider) return named;
  const std::string lowered = to_lower_full(need);
  const auto contains = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
  // Catalogue order decides when several fit: "send an email about Calendar" contains "mail"
  // inside "email", and mail stands before calendar, so mail is returned.
  for (const auto& capability : capabilities) {
    if (!capability.provider) continue;
    if (contains(capability.id) || contains(to_lower_full(capability.label)) ||
        std::ranges::any_of(capability.tools, contains)) {
      return &capability;
    }
  }
  return nullptr;
}

}  // namespace qiv::connect

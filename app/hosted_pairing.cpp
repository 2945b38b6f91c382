/*
 * Turns four environment values into one HostedPairing in two passes. The first gathers the values
 * and settles whether pairing is off, incomplete or complete; the second checks them one by one
 * and builds the verifier from the last two. The order matters, because the JWKS comparison relies
 * on an issuer already proved to be a bare origin. Each failure is built by pairing_error, so
 * callers meet a single error kind.
 */
#include "app/hosted_pairing.hpp"

#include <fmt/format.h>

#include <array>

#include "qiv/account/pairing_verifier.hpp"
#include "qiv/account/web_url.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"

namespace qiv::app {
namespace {

constexpr std::string_view kOwner = "QIV_ACCOUNT_OWNER_SUBJECT";
constexpr std::string_view kRoute = "QIV_ACCOUNT_ROUTE_ID";
constexpr std::string_view kIssuer = "QIV_ACCOUNT_PAIRING_ISSUER";
constexpr std::string_view kJwks = "QIV_ACCOUNT_PAIRING_JWKS_URL";
constexpr std::size_t kOwnerMaxBytes = 500;
constexpr std::size_t kUrlMaxBytes = 2048;
constexpr std::string_view kJwksPath = "/v1/runtime-pairing/jwks";

EntryError pairing_error(std::string message) { return EntryError(EntryErrorKind::hosted_pairing, std::move(message)); }

// Checks the 8-4-4-4-12 shape alone: 36 characters with hyphens at 8, 13, 18 and 23. The version
// and variant digits are not examined.
bool is_lowercase_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, EntryError> exact_env_value(std::string_view name, std::string value, std::size_t limit) {
  // White space at the ends is refused rather than trimmed away. The limit counts bytes, not
  // characters, and a value of exactly that size passes.
  if (value.empty() || trim_unicode_whitespace(value) != value || orchestrate::has_control_char(value) ||
      value.size() > limit) {
    return std::unexpected(pairing_error(fmt::format("{} must be a non-empty exact value of at most {} bytes", name, limit)));
  }
  return value;
}

std::expected<std::optional<HostedPairing>, EntryError> hosted_pairing_from_env(const EnvLookup& env) {
  constexpr std::array<std::string_view, 4> names = {kOwner, kRoute, kIssuer, kJwks};
  std::array<std::optional<std::string>, 4> values;
  std::string missing;
  std::size_t found = 0;
  // The loop runs on past a missing name so that one error can list them all. Invalid UTF-8
  // returns at once, so it is reported ahead of an incomplete set.
  for (std::size_t i = 0; i < names.size(); ++i) {
    values[i] = env(names[i]);
    if (!values[i]) {
      if (!missing.empty()) missing += ", ";
      missing += names[i];
      continue;
    }
    if (!utf8::is_valid(*values[i])) return std::unexpected(pairing_error(fmt::format("{} is not valid Unicode", names[i])));
    ++found;
  }
  if (found == 0) return std::nullopt;
  if (found < names.size()) return std::unexpected(pairing_error("hosted account pairing is incomplete; missing " + missing));

  auto owner = QIV_TRY(exact_env_value(kOwner, std::move(*values[0]), kOwnerMaxBytes));
  std::string route = std::move(*values[1]);
  if (!is_lowercase_uuid(route)) return std::unexpected(pairing_error(fmt::format("{} must be a lowercase UUID", kRoute)));
  auto issuer = QIV_TRY(exact_env_value(kIssuer, std::move(*values[2]), kUrlMaxBytes));
  auto jwks = QIV_TRY(exact_env_value(kJwks, std::move(*values[3]), kUrlMaxBytes));

  const std::string not_an_origin = fmt::format("{} must be an exact HTTPS origin", kIssuer);
  auto url = account::parse_web_url(issuer);
  if (!url) return std::unexpected(pairing_error(not_an_origin).because(url.error()));
  if (url->scheme != "https" || url->host.empty() || url->credentials || url->query || url->fragment ||
      account::url_origin(*url) != issuer) {
    return std::unexpected(pairing_error(not_an_origin));
  }
  // Plain joining is enough, as the issuer has no trailing slash by now.
  if (jwks != issuer + std::string(kJwksPath)) {
    return std::unexpected(pairing_error(fmt::format("{} must be {}{}", kJwks, kIssuer, kJwksPath)));
  }
  auto verifier = account::PairingVerifier::create(issuer, jwks);
  if (!verifier) {
    return std::unexpected(pairing_error(fmt::format("{} and {} are not a valid pairing authority", kIssuer, kJwks))
                               .because(std::string(account::pairing_error_text(verifier.error()))));
  }
  return HostedPairing{.route_id = std::move(route), .owner_subject = std::move(owner), .verifier = *verifier};
}

}  // namespace qiv::app

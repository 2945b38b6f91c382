/*
 * Posts forms to a provider's token and revocation addresses and turns the answers into a
 * TokenReply or a ConnectError. A refresh resolves the client id, builds its form and hands it to
 * request_tokens, which does the sending and reading for it. A revocation sends its own request,
 * because there only the status counts. Addresses and client ids are checked before anything goes
 * out, so those failures cost no request. Expiries are stored as absolute times from the
 * transport's clock, and fresh() has to be asked with a clock of the same time base.
 */
#include "qiv/connect/connections/tokens.hpp"

#include <fmt/format.h>

#include <limits>

#include "qiv/core/json.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/http/wire_text.hpp"

namespace qiv::connect {

namespace {

// The reading time plus a whole, non-negative expires_in; held at the
// largest time rather than wrapping.
std::optional<std::uint64_t> expiry_of(const Json& body, std::uint64_t now_ms) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find("expires_in");
  // Integers pass whether signed or unsigned; "3599" as text and 3599.5 do not, and the reply then
  // has no expiry.
  if (found == body.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto seconds = found->get<std::uint64_t>();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Divides rather than multiplies, so that the test itself cannot overflow. With now_ms at 0
    // the limit is 18446744073709551 seconds; one second more would wrap when turned into
    // milliseconds, so the largest time is returned.
    if (seconds > (kMax - now_ms) / 1000) return kMax;
    return now_ms + seconds * 1000;
  }
  const auto seconds = found->get<std::int64_t>();
  // A negative lifetime such as -1 is treated as not given. The token then has no expiry, and
  // fresh() answers true for it.
  if (seconds < 0) return std::nullopt;
  return now_ms + static_cast<std::uint64_t>(seconds) * 1000;
}

}  // namespace

// The clock must not be null: request_tokens reads it through the pointer without a check.
OAuthTransport oauth_transport(std::shared_ptr<const Clock> clock) {
  OAuthTransport transport;
  transport.options.total_timeout = kOAuthRequestLimit;
  transport.clock = std::move(clock);
  return transport;
}

bool TokenReply::fresh(const Clock& clock) const {
  if (!expires_at_unix_ms) return true;
  const auto margin_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(kTokenFreshMargin).count());
  const auto now = clock.unix_ms();
  // The first comparison guards the second. Both times are unsigned, so for an expired token the
  // difference would wrap to a huge number and look fresh. A remainder of exactly the margin
  // already counts as stale.
  return *expires_at_unix_ms > now && *expires_at_unix_ms - now > margin_ms;
}

std::expected<TokenReply, ConnectError> request_tokens(const OAuthTransport& transport, const Provider& provider,
                                                       const FormPairs& form, std::stop_token stop) {
  // Has to stay ahead of the send: the form can carry a code, a refresh token or a client secret,
  // which must not leave over plain http to another host.
  if (!oauth_address_allowed(provider.oauth.token_url)) {
    return std::unexpected(http_error("the token address is neither https nor a loopback address"));
  }
  model::http::Request request{.method = "POST",
                               .url = provider.oauth.token_url,
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = model::http::form_urlencode(form)};
  auto response = model::http::send(request, transport.options, std::move(stop));
  if (!response) return std::unexpected(http_error(response.error().full_text()));
  // Read once the answer has arrived, because expires_in is counted from this moment. An
  // expires_in of 3599 gives read_at + 3599000.
  const auto read_at = transport.clock->unix_ms();
  // A body that is not JSON answers nothing, as an empty object would.
  auto parsed = parse_json(response->body);
  const Json body = parsed ? std::move(*parsed) : Json();

  if (response->status < 200 || response->status > 299) {
    // Members that are not strings are skipped: {"error":7} ends at "no reason given", just as a
    // body that is no JSON does.
    const auto reason = json_text_member(body, "error_description")
                            .or_else([&] { return json_text_member(body, "error"); })
                            .value_or("no reason given");
    auto text = fmt::format("{} refused the sign-in ({}): {}", provider.label,
                            model::http::status_text(response->status), reason);
    // The kind lets a caller tell a request the provider turned down (400 or 401, say) from an
    // answer such as 302 or 503.
    if (response->status >= 400 && response->status <= 499) return std::unexpected(refused(std::move(text)));
    return std::unexpected(connect_error(ConnectErrorKind::Provider, std::move(text)));
  }
  auto access = json_text_member(body, "access_token");
  if (!access) return std::unexpected(connect_error(ConnectErrorKind::Provider, "no access token in the reply"));
  // Optional members that are absent or of the wrong type stay empty and do not fail the reply. A
  // caller that refreshes must therefore be ready for an answer without a new refresh token.
  TokenReply reply{.access_token = std::move(*access),
                   .refresh_token = json_text_member(body, "refresh_token"),
                   .expires_at_unix_ms = expiry_of(body, read_at),
                   .scopes = {},
                   .id_token = json_text_member(body, "id_token")};
  if (const auto scope = json_text_member(body, "scope")) {
    // Runs of whitespace separate words, so "openid  email" gives two scopes and no empty one
    // between them.
    for (const auto word : split_unicode_whitespace(*scope)) reply.scopes.emplace_back(word);
  }
  return reply;
}

std::expected<TokenReply, ConnectError> refresh_tokens(const OAuthTransport& transport, const Provider& provider,
                                                       std::string_view refresh_token, std::stop_token stop,
                                                       const model::Environment& env) {
  const auto client_id = provider.oauth.resolve_client_id(env);
  if (!client_id) {
    return std::unexpected(connect_error(ConnectErrorKind::NotSetUp, "no client for " + provider.label));
  }
  FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)},
                 {"client_id", *client_id}};
  // The secret is optional, and a client without one is sent as three pairs. It goes last, since
  // the form is written in the order of its pairs.
  if (auto secret = provider.oauth.resolve_client_secret(env)) form.emplace_back("client_secret", std::move(*secret));
  return request_tokens(transport, provider, form, std::move(stop));
}

std::expected<void, ConnectError> revoke_token(const OAuthTransport& transport, const Provider& provider,
                                               std::string_view token, std::stop_token stop,
                                               const model::Environment& env) {
  if (!provider.oauth.revoke_url) return {};
  const auto& url = *provider.oauth.revoke_url;
  // Checked again here because this request does not pass through request_tokens.
  if (!oauth_address_allowed(url)) {
    return std::unexpected(http_error("the revocation address is neither https nor a loopback address"));
  }
  const auto client_id = provider.oauth.resolve_client_id(env);
  if (!client_id) {
    return std::unexpected(connect_error(ConnectErrorKind::NotSetUp, "no client for " + provider.label));
  }
  FormPairs form{{"token", std::string(token)}, {"client_id", *client_id}};
  if (auto secret = provider.oauth.resolve_client_secret(env)) form.emplace_back("client_secret", std::move(*secret));
  model::http::Request request{.method = "POST",
                               .url = url,
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = model::http::form_urlencode(form)};
  auto response = model::http::send(request, transport.options, std::move(stop));
  if (!response) return std::unexpected(http_error(response.error().full_text()));
  // A 400 is taken as done like a 2xx, so a token the provider turns down with that status does
  // not fail the revocation. Statuses such as 302, 401 and 503 are errors. The body is not looked
  // at, so the message carries the status alone.
  if ((response->status >= 200 && response->status <= 299) || response->status == 400) return {};
  return std::unexpected(connect_error(ConnectErrorKind::Provider,
                                       fmt::format("{} answered {} to the revoke", provider.label, response->status)));
}

}  // namespace qiv::connect

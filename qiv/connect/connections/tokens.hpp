// Calls to an OAuth 2.0 token endpoint: the authorization-code exchange that
// ends a sign-in and the refresh-token grant, both through request_tokens,
// which posts a form and reads the JSON answer into a TokenReply.
//
//   auto reply = QIV_TRY(refresh_tokens(transport, google, refresh_token, stop));
//   if (reply.fresh(*transport.clock)) use(reply.access_token);
//
// Every request of a connection goes through an OAuthTransport: 30 seconds per
// request, redirects never followed (a 3xx is an answer), and only https
// addresses or http to a loopback host (oauth_address_allowed).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "qiv/connect/connections/catalog.hpp"
#include "qiv/connect/error.hpp"
#include "qiv/connect/limits.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::connect {


// Pairs sent in this order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct OAuthTransport {
  model::http::Options options;
  std::shared_ptr<const Clock> clock = system_clock();  // the wall time of expiries
};

// kOAuthRequestLimit for the whole request.
OAuthTransport oauth_transport(std::shared_ptr<const Clock> clock = system_clock());

struct TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at_unix_ms;  // reading time plus expires_in
  std::vector<std::string> scopes;
  std::optional<std::string> id_token;

  // No expiry, or more than kTokenFreshMargin of it left.
  bool fresh(const Clock& clock) const;
  friend bool operator==(const TokenReply&, const TokenReply&) = default;
};

// POSTs the form to the provider's token_url. Not sent or no answer: Http
// with the client's failure. Status 400..499: Refused, any other outside
// 200..299: Provider, both "{label} refused the sign-in ({status} {reason
// phrase}): {error_description, else error, else "no reason given"}". A 2xx
// without a string access_token: Provider "no access token in the reply".
[[nodiscard]] std::expected<TokenReply, ConnectError> request_tokens(const OAuthTransport& transport,
                                                                     const Provider& provider, const FormPairs& form,
                                                                     std::stop_token stop = {});

// grant_type=refresh_token, refresh_token, client_id, and client_secret when
// the provider resolves one. Without a client id: NotSetUp "no client for
// {label}", nothing sent.
[[nodiscard]] std::expected<TokenReply, ConnectError> refresh_tokens(
    const OAuthTransport& transport, const Provider& provider, std::string_view refresh_token,
    std::stop_token stop = {}, const model::Environment& env = model::process_environment());

// Revokes a token at the provider's revoke_url (RFC 7009): "token",
// "client_id", and "client_secret" when one resolves. Without a revoke_url:
// done at once, nothing sent. 2xx and 400 count as revoked; another status:
// Provider "{label} answered {status} to the revoke"; no answer: Http;
// without a client id: NotSetUp "no client for {label}".
[[nodiscard]] std::expected<void, ConnectError> revoke_token(
    const OAuthTransport& transport, const Provider& provider, std::string_view token, std::stop_token stop = {},
    const model::Environment& env = model::process_environment());

}  // namespace qiv::connect

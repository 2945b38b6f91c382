/*
 * Gets an access token for a connected account and sends JSON requests with it. The token comes
 * from the store's cache or, failing that, from the refresh grant, which updates first the stored
 * refresh token and then the cache. A request answered with 401 drops the cached token and goes
 * round once more, which leads back through the refresh grant.
 */
#include "qiv/connect/services/access.hpp"

#include <fmt/format.h>

#include "qiv/model/http/http_client.hpp"
#include "qiv/model/http/wire_text.hpp"

namespace qiv::connect {

std::expected<std::string, ConnectError> google_access_token(ConnectionStore& store, std::string_view account_id,
                                                             std::stop_token stop, const model::Environment& env) {
  // A fresh token is returned before the account is looked up, so the errors below arise only when
  // a renewal is due.
  if (auto cached = store.token_cached(account_id); cached && cached->fresh(*store.transport().clock)) {
    return std::move(cached->access_token);
  }
  std::optional<Account> account;
  for (auto& each : store.accounts()) {
    if (each.id == account_id) {
      account = std::move(each);
      break;
    }
  }
  if (!account) {
    return std::unexpected(connect_error(ConnectErrorKind::NotConnected, fmt::format("{} is not connected", account_id)));
  }
  const Provider* provider = store.catalog().provider(account->provider);
  if (!provider) {
    return std::unexpected(connect_error(ConnectErrorKind::Unknown, fmt::format("unknown provider `{}`", account->provider)));
  }
  // Two layers: the outer one fails when the secrets cannot be read, the inner one is empty when
  // they hold nothing under this name.
  auto refresh_token = store.secrets()->get(connection_secret_name(account->id));
  if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
  if (!*refresh_token) {
    return std::unexpected(connect_error(
        ConnectErrorKind::NotConnected, fmt::format("{}'s sign-in is gone from the keychain; connect again", account->name)));
  }
  auto reply = refresh_tokens(store.transport(), *provider, **refresh_token, std::move(stop), env);
  if (!reply) {
    return std::unexpected(connect_error(ConnectErrorKind::Refused, fmt::format("{} needs connecting again: {}",
                                                                                account->name, reply.error().full_text())));
  }
  // The new refresh token first: a cache that ran ahead of the keychain
  // would hand out tokens of a grant the next start can no longer renew.
  if (reply->refresh_token) {
    // If this fails, the new access token is given up and the cache stays as it was. A reply
    // without a refresh token leaves the stored one in force.
    if (auto put = store.secrets()->put(connection_secret_name(account->id), *reply->refresh_token); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  // Copied first, since the next line moves the whole reply into the cache.
  auto access = reply->access_token;
  store.token_cache(account->id, std::move(*reply));
  return access;
}

namespace {

// Reads {"error": {"message": "..."}}. Any other shape gets the fallback, such as {"error":
// "denied"}, where error is a string, or the null of a body that was not JSON.
std::string reason_of(const Json& body) {
  if (body.is_object()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return "no reason given";
}

}  // namespace

std::expected<Json, std::string> authorized_request(ConnectionStore& store, std::string_view account_id,
                                                    const ServiceRequest& request, std::stop_token stop,
                                                    const model::Environment& env) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = google_access_token(store, account_id, stop, env);
    if (!token) return std::unexpected(token.error().full_text());
    model::http::Request out{.method = request.method, .url = request.url, .headers = {}, .body = {}};
    // The "?" is added unconditionally, so a request with query pairs must not already have a
    // query in its url.
    if (!request.query.empty()) out.url += "?" + model::http::form_urlencode(request.query);
    out.headers.add("Authorization", "Bearer " + *token);
    if (request.body) {
      out.headers.add("Content-Type", "application/json");
      out.body = request.body->dump();
    }
    auto response = model::http::send(out, store.transport().options, stop);
    if (!response) return std::unexpected(response.error().full_text());
    // Only the first 401 is retried; a second falls through to the status check and is reported
    // like other failures.
    if (response->status == 401 && attempt == 0) {
      store.forget_token(account_id);
      continue;
    }
    auto parsed = parse_json(response->body);
    Json body = parsed ? std::move(*parsed) : Json();
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(fmt::format("{}: {}", model::http::status_text(response->status), reason_of(body)));
    }
    return body;
  }
  return std::unexpected(std::string("no attempt left"));  // not reached: attempt 1 always returns
}

}  // namespace qiv::connect

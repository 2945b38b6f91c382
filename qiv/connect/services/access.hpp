// Calls to a connected account's outside interfaces: an access token from
// the store's cache or renewed with the account's refresh token, and one
// request sent with it, tried once more with a renewed token after a 401.
//
//   auto events = authorized_request(store, account_id,
//       ServiceRequest{.method = "GET", .url = base + "/calendars/primary/events", .query = {...}}, stop);
//   if (!events) return std::unexpected(ToolError::tool(events.error()));
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "qiv/connect/connections/store.hpp"
#include "qiv/connect/error.hpp"
#include "qiv/core/json.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::connect {

// One request, built afresh for each attempt: the query form-encoded into
// the URL ("+" for a blank), the body sent as application/json.
struct ServiceRequest {
  std::string method = "GET";
  std::string url;
  FormPairs query;
  std::optional<Json> body;
};

// The cached access token while more than a minute of it is left; else the
// refresh grant with the account's refresh token, whose new refresh token
// (if any) is stored before the cache changes. Refusals and a missing client
// read "{name} needs connecting again: {why}".
[[nodiscard]] std::expected<std::string, ConnectError> google_access_token(
    ConnectionStore& store, std::string_view account_id, std::stop_token stop = {},
    const model::Environment& env = model::process_environment());

// The JSON of a 2xx answer (null for a body that is not JSON), else the text
// the tool reports: the token's failure, the client's, or "{status}:
// {error.message, else "no reason given"}".
[[nodiscard]] std::expected<Json, std::string> authorized_request(
    ConnectionStore& store, std::string_view account_id, const ServiceRequest& request, std::stop_token stop = {},
    const model::Environment& env = model::process_environment());

}  // namespace qiv::connect

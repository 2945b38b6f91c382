/*
 * Answers a paired device's requests about account connections and sign-in attempts in two steps.
 * connection_head matches method and path, applies the sign-in and setup checks, and answers at
 * once, except for the two POST routes, where it returns a body route. Once that body is read,
 * connection_body matches the same request again, parses the JSON and begins the attempt or
 * submits the code. Both steps use the one shared authorization state, and attempts are reached
 * under an owner made from the pairing's route id and the caller's bearer credential.
 */
#include "qiv/ui/serve/connection_routes.hpp"

#include <future>
#include <string>
#include <string_view>

#include "qiv/connect/signin/attempts.hpp"
#include "qiv/connect/signin/status.hpp"
#include "qiv/core/record.hpp"
#include "qiv/ui/app/launch.hpp"
#include "qiv/ui/serve/device_routes.hpp"

namespace qiv::ui {
namespace {

// The caller names the route id it believes it is connected to, and connection_body refuses the
// begin with 409 when the setup's id is another.
struct BeginRequest {
  std::string route_id;
  std::string request_id;
};

struct CodeRequest {
  std::string code;
};

}  // namespace
}  // namespace qiv::ui

// A specialization has to be declared in a namespace that encloses qiv::rec, so qiv::ui is closed
// above and opened again below. Both fields are required: a body without one of them does not read
// as a BeginRequest.
template <>
struct qiv::rec::Form<qiv::ui::BeginRequest> {
  using T = qiv::ui::BeginRequest;
  static constexpr std::string_view name = "ProviderAuthorizationBeginRequest";
  static constexpr auto fields = Table{required("routeId", &T::route_id), required("requestId", &T::request_id)};
};

template <>
struct qiv::rec::Form<qiv::ui::CodeRequest> {
  using T = qiv::ui::CodeRequest;
  static constexpr std::string_view name = "ProviderAuthorizationCodeRequest";
  static constexpr auto fields = Table{required("code", &T::code)};
};

namespace qiv::ui {
namespace {

using connect::AuthorizationError;
using connect::AuthorizationErrorKind;
using connect::CliTool;

enum class Route { list, disconnect, begin, view, cancel, code };

struct Matched {
  Route route = Route::list;
  std::string_view segment;  // the provider or the attempt id
};

// `path` as prefix, one non-empty segment without "/", then `suffix`.
std::optional<std::string_view> segment_between(std::string_view path, std::string_view prefix,
                                                std::string_view suffix) {
  // The size test also keeps prefix and suffix from sharing a "/".
  // "/client/v1/connections/authorizations" has 37 characters and passes both the starts_with and
  // ends_with tests, but prefix and suffix need 23 + 15 = 38, so it is refused. Without the test
  // the length below would wrap around and "authorizations" would pass as a provider.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  const auto segment = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // This keeps GET /client/v1/authorizations/x/code from being read as a view of an attempt called
  // "x/code".
  if (segment.find('/') != std::string_view::npos) return std::nullopt;
  return segment;
}

// The segment in the result points into `path`, so a match must not outlive the request it was
// made from.
std::optional<Matched> match(std::string_view method, std::string_view path) {
  constexpr std::string_view kConnections = "/client/v1/connections/";
  constexpr std::string_view kAuthorizations = "/client/v1/authorizations/";
  if (method == "GET" && path == "/client/v1/connections") return Matched{Route::list, {}};
  if (method == "DELETE") {
    if (auto s = segment_between(path, kConnections, "")) return Matched{Route::disconnect, *s};
    if (auto s = segment_between(path, kAuthorizations, "")) return Matched{Route::cancel, *s};
  }
  if (method == "POST") {
    if (auto s = segment_between(path, kConnections, "/authorizations")) return Matched{Route::begin, *s};
    if (auto s = segment_between(path, kAuthorizations, "/code")) return Matched{Route::code, *s};
  }
  if (method == "GET") {
    if (auto s = segment_between(path, kAuthorizations, "")) return Matched{Route::view, *s};
  }
  return std::nullopt;
}

bool connections_route(Route route) {
  return route == Route::list || route == Route::disconnect || route == Route::begin;
}

Answer not_available_here() {
  return device_error("503 Service Unavailable", "connection_unavailable", "Account connections are not available here.");
}

Answer authorization_missing() {
  const auto kind = AuthorizationErrorKind::authorization_missing;
  return device_error(std::string(connect::authorization_error_status(kind)), connect::authorization_error_code(kind),
                      connect::authorization_error_display({.kind = kind}));
}

// Only a capacity refusal carries the retry seconds; for other kinds the field is left out even if
// the error holds a value.
Answer error_answer(const AuthorizationError& error) {
  std::optional<std::uint64_t> retry;
  if (error.kind == AuthorizationErrorKind::authorization_capacity) retry = error.retry_after_seconds;
  return device_error(std::string(connect::authorization_error_status(error.kind)),
                      connect::authorization_error_code(error.kind), connect::authorization_error_display(error),
                      retry);
}

RouteOutcome view_answer(const std::expected<connect::AuthorizationView, AuthorizationError>& view) {
  if (!view) return error_answer(view.error());
  auto json = connect::authorization_view_json(*view);
  // An expiry no RFC 3339 text can hold: the connection ends unanswered.
  if (!json) return NoAnswer{};
  return json_answer("200 OK", *json);
}

// Dereferences the pairing, so callers check it for null first. The digest of the bearer
// credential ties an attempt to the device that began it: another device on the same route has a
// different digest and does not find the attempt.
connect::AuthorizationOwner owner_of(const RouteContext& cx, const HttpRequest& request) {
  const auto& route_id = cx.account_pairing->route_id;
  return {.route_id = route_id, .token_digest = device_key_of(bearer_credential(request)), .account_route = route_id};
}

}  // namespace

std::optional<HeadStep> connection_head(const RouteContext& cx, const HttpRequest& request, const Admission& admission) {
  const auto matched = match(request.method, request.path);
  if (!matched) return std::nullopt;
  const bool setup = cx.account_pairing != nullptr;
  // The device check comes before the setup check, so a caller that is not a paired device learns
  // only that it is signed out, not whether a setup exists.
  if (!device_gates(request, *cx.mode, setup).device) return RouteOutcome{signed_out()};
  if (!setup) return RouteOutcome{connections_route(matched->route) ? not_available_here() : authorization_missing()};
  // For view, cancel and code the segment is an attempt id, so a failed lookup matters only to
  // disconnect and begin.
  const auto tool = model::cli_tool_from_name(matched->segment);
  if ((matched->route == Route::disconnect || matched->route == Route::begin) && !tool) {
    return RouteOutcome{device_error("404 Not Found", "connection_missing", "That account connection is not available.")};
  }
  auto& state = *connect::authorization_state_shared();
  switch (matched->route) {
    case Route::list: {
      // Claude's status is read on a second thread while this one reads Codex's, so the listing
      // waits about as long as the slower of the two. The reference captures hold because a future
      // from std::async waits for its task when it is destroyed.
      auto claude = std::async(std::launch::async,
                               [&] { return connect::sign_in_status_cached(state, CliTool::claude, cx.stop); });
      const auto codex = connect::sign_in_status_cached(state, CliTool::codex, cx.stop);
      return RouteOutcome{json_answer(
          "200 OK", Json{{"routeId", cx.account_pairing->route_id},
                         {"connections", Json::array({connect::connection_view_json(CliTool::claude, claude.get()),
                                                      connect::connection_view_json(CliTool::codex, codex)})}})};
    }
    case Route::disconnect: {
      const auto status = connect::provider_disconnect(state, *tool, cx.stop);
      // Only authorization_failed gets the disconnect wording; other errors keep their own status
      // and text.
      if (!status && status.error().kind == AuthorizationErrorKind::authorization_failed) {
        return RouteOutcome{
            device_error("502 Bad Gateway", "disconnect_failed", "That account could not be disconnected. Try again.")};
      }
      if (!status) return RouteOutcome{error_answer(status.error())};
      return RouteOutcome{json_answer("200 OK", connect::connection_view_json(*tool, *status))};
    }
    case Route::view: return view_answer(connect::authorization_view(state, owner_of(cx, request), matched->segment));
    case Route::cancel:
      return view_answer(connect::authorization_cancel(state, owner_of(cx, request), matched->segment, cx.stop));
    case Route::begin:
    case Route::code: return BodyRoute{BodyRoute::Kind::connection, kSmallBodyCap, admission};
  }
  return std::nullopt;
}

RouteOutcome connection_body(const RouteContext& cx, const HttpRequest& request) {
  const auto matched = match(request.method, request.path);
  // The head made these checks already; they are repeated because the match is not carried over,
  // and the pairing is dereferenced below.
  if (!matched || cx.account_pairing == nullptr) return authorization_missing();
  auto& state = *connect::authorization_state_shared();
  if (matched->route == Route::begin) {
    auto body = rec::read_text<BeginRequest>(request.body);
    if (!body) return error_answer({AuthorizationErrorKind::invalid_request});
    if (body->route_id != cx.account_pairing->route_id) {
      return device_error("409 Conflict", "route_changed", "This computer connection changed. Reopen it and try again.");
    }
    const auto tool = model::cli_tool_from_name(matched->segment);
    // connection_head refused unknown providers before the body was taken, so `tool` holds a value
    // here.
    return view_answer(connect::authorization_begin(state, *tool, owner_of(cx, request), body->request_id, cx.stop));
  }
  auto body = rec::read_text<CodeRequest>(request.body);
  // The body is parsed before the attempt is looked up, so an unreadable body gets this error even
  // when the id is unknown.
  if (!body) return error_answer({AuthorizationErrorKind::invalid_authorization_code});
  return view_answer(connect::authorization_submit_code(state, owner_of(cx, request), matched->segment, body->code));
}

}  // namespace qiv::ui

#include "qiv/ui/serve/device_routes.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <limits>

#include "qiv/account/pairing_verifier.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/ui/app/launch.hpp"
#include "qiv/ui/host/page_settings.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"

namespace qiv::ui {
namespace {

struct PairRequest {
  std::string code;
  std::string device_name;
  std::string installation_nonce;
};

struct AccountPairRequest {
  std::string route_id;
  std::string device_name;
  std::string installation_id;
};

}  // namespace
}  // namespace qiv::ui

template <>
struct qiv::rec::Form<qiv::ui::PairRequest> {
  using T = qiv::ui::PairRequest;
  static constexpr std::string_view name = "PairRequest";
  static constexpr auto fields = Table{required("code", &T::code), required("deviceName", &T::device_name),
                                       required("installationNonce", &T::installation_nonce)};
};

template <>
struct qiv::rec::Form<qiv::ui::AccountPairRequest> {
  using T = qiv::ui::AccountPairRequest;
  static constexpr std::string_view name = "AccountPairRequest";
  static constexpr auto fields = Table{required("routeId", &T::route_id), required("deviceName", &T::device_name),
                                       required("installationId", &T::installation_id)};
};

namespace qiv::ui {
namespace {

// A pattern's "<>" is one non-empty segment without "/"; a final "<rest>" is
// the rest of the path, non-empty.
bool path_matches(std::string_view path, std::string_view pattern) {
  while (!pattern.empty()) {
    if (pattern == "<rest>") return !path.empty();
    if (pattern.starts_with("<>")) {
      const auto end = path.find('/');
      if (path.empty() || end == 0) return false;
      path.remove_prefix(end == std::string_view::npos ? path.size() : end);
      pattern.remove_prefix(2);
      continue;
    }
    if (path.empty() || path.front() != pattern.front()) return false;
    path.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  return path.empty();
}

// The routes whose services this build does not have, in the order they
// are matched.
bool route_not_built(std::string_view method, std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> rows = {{
      {"GET", "/client/v1/home"},
      {"GET", "/client/v1/chats"},
      {"GET", "/client/v1/agents"},
      {"GET", "/client/v1/agents/<>/<>/conversations"},
      {"GET", "/client/v1/models"},
      {"GET", "/client/v1/projects"},
      {"GET", "/client/v1/computers"},
      {"GET", "/client/v1/chats/<>/results/<>"},
      {"GET", "/client/v1/chats/<rest>"},
      {"GET", "/client/v1/push/resolve/<rest>"},
      {"POST", "/client/v1/chats"},
      {"POST", "/client/v1/mutations"},
      {"POST", "/client/v1/terminals/end"},
      {"POST", "/client/v1/push/presence"},
      {"POST", "/client/v1/terminals/open"},
      {"POST", "/client/v1/terminals/read"},
      {"POST", "/client/v1/terminals/write"},
      {"POST", "/client/v1/terminals/resize"},
      {"PUT", "/client/v1/push"},
      {"DELETE", "/client/v1/push"},
      {"DELETE", "/client/v1/session"},
  }};
  return std::ranges::any_of(rows, [&](const auto& row) { return row.first == method && path_matches(path, row.second); });
}

RouteOutcome hello(const DeviceGates& gates, const HostedPairing* account_pairing) {
  if (!gates.token) return signed_out();
  Json capabilities = Json::array({"home", "chats", "approvals", "results", "results.download", "chat.send",
                                   "chat.create", "chat.create.idempotent", "project.terminal", "project.create"});
  // Of the optional capabilities only account pairing and, with it, the
  // tools' sign-in are offered: this build has no models route (so its
  // route id does not offer "models.select"), no agent services and no
  // native push. No device mutation can have been recorded either, so the
  // next counter is 1.
  if (account_pairing) capabilities.push_back("account.pair");
  if (account_pairing) capabilities.push_back("connections.authorize");
  Json answer{{"protocolMajor", 1},
              {"protocolMinor", 11},
              {"minimumClientMinor", 0},
              {"capabilities", std::move(capabilities)},
              {"limits", Json{{"pageSize", 50},
                              {"eventBytes", 65'536},
                              {"uploadPartBytes", 5'242'880},
                              {"uploadBytes", 52'428'800},
                              {"terminalWriteBytes", 16'384},
                              {"terminalReplayBytes", 262'144}}},
              {"mutationEpoch", mutation_epoch_of(gates.bearer)},
              {"nextMutationCounter", "1"}};
  if (account_pairing) answer["routeId"] = account_pairing->route_id;
  return json_answer("200 OK", std::move(answer));
}

Answer pairing_answer(const IssuedToken& t) {
  return json_answer("200 OK", Json{{"deviceId", device_key_of(t.token)},
                                    {"credential", t.token},
                                    {"expiresAt", rfc3339_ms(t.expires_ms)},
                                    {"mutationEpoch", mutation_epoch_of(t.token)},
                                    {"nextMutationCounter", "1"}});
}

// Not empty once trimmed, and within its limit.
bool field_fits(std::string_view value, std::size_t max, bool count_chars) {
  if (trim_unicode_whitespace(value).empty()) return false;
  return (count_chars ? utf8::char_count(value) : value.size()) <= max;
}

}  // namespace

Answer signed_out(std::string_view display) {
  return device_error("401 Unauthorized", "signed_out", display);
}

RouteOutcome device_account_pair(const RouteContext& cx, const HttpRequest& request) {
  constexpr std::string_view kOwner = "QIV Account";
  constexpr std::chrono::seconds kSession{7'776'000};  // 90 days
  constexpr std::string_view kRefused = "This account cannot connect to this computer.";
  const HostedPairing* setup = cx.account_pairing;
  if (!setup || !cx.mode->saved()) {
    return device_error("404 Not Found", "account_pairing_unavailable",
                        "This computer is not available for account pairing.");
  }
  auto body = rec::read_text<AccountPairRequest>(request.body);
  if (!body || !field_fits(body->route_id, 200, false) || !field_fits(body->device_name, 80, true) ||
      !field_fits(body->installation_id, 200, false)) {
    return device_error("400 Bad Request", "invalid_request", "Try connecting this computer again.");
  }
  auto refused = [&] { return device_error("401 Unauthorized", "account_pairing_refused", kRefused); };
  if (body->route_id != setup->route_id) return refused();
  // The verifier may fetch its keys for up to 10 s; this runs on a worker.
  auto verified = setup->verifier->verify(bearer_credential(request), setup->route_id, setup->owner_subject, cx.stop);
  if (!verified || verified->sub != setup->owner_subject) return refused();
  auto issued = cx.mode->store->redeem_pairing_assertion(kOwner, body->device_name, body->installation_id, kSession,
                                                         verified->jti, verified->exp);
  if (!issued) {
    log::warn("qiv_ui::serve", "account pairing credential was not issued: " + issued.error().full_text());
    return refused();
  }
  if (!*issued) return refused();
  return pairing_answer(**issued);
}

RouteOutcome device_pair(const RouteContext& cx, const HttpRequest& request, const Peer& peer) {
  if (!cx.mode->saved()) {
    return device_error("404 Not Found", "pairing_unavailable", "This computer is not available for device pairing.");
  }
  auto body = rec::read_text<PairRequest>(request.body);
  if (!body) return device_error("400 Bad Request", "invalid_request", "Check the pairing address and code.");
  // A device that says which installation it is counts its own misses;
  // else its address does.
  const std::string who = body->installation_nonce.empty() ? "address:" + peer.address
                                                            : "device:" + body->installation_nonce;
  auto issued = cx.mode->store->redeem_pairing_code(body->code, body->device_name, true, who);
  if (!issued) return NoAnswer{};
  if (!*issued) {
    return device_error("401 Unauthorized", "pairing_code",
                        "That pairing code is no longer valid. Make a new one in QIV.");
  }
  return pairing_answer(**issued);
}

std::string bearer_credential(const HttpRequest& request) {
  const auto auth = header_value(request, "authorization");
  if (!auth || !auth->starts_with("Bearer ")) return {};
  return std::string(auth->substr(7));
}

DeviceGates device_gates(const HttpRequest& request, const AccessMode& mode, bool account_pairing) {
  DeviceGates g;
  g.bearer = bearer_credential(request);
  if (mode.saved() && !g.bearer.empty()) {
    const auto found = mode.store->lookup(g.bearer);
    g.token = found.has_value();
    g.device = found && found->scope == CredentialScope::external_client;
  }
  g.push = g.device && account_pairing;
  return g;
}

std::string device_key_of(std::string_view credential) { return sha256_hex(credential); }

std::string mutation_epoch_of(std::string_view credential) {
  Sha256 hash;
  hash.update("qiv-native-mutation-epoch");
  hash.update(std::string_view("\0", 1));
  hash.update(credential);
  return hash.finish_hex();
}

std::string rfc3339_ms(std::uint64_t unix_ms) {
  const auto seconds = static_cast<std::time_t>(std::min<std::uint64_t>(
      unix_ms / 1000, static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (const auto ms = unix_ms % 1000; ms != 0) {
    std::string fraction = fmt::format("{:03}", ms);
    while (fraction.ends_with('0')) fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

void forget_gone_device(const RouteContext& cx, const HttpRequest& request) {
  if (!request.path.starts_with("/client/v1/") || !cx.host) return;
  const DeviceGates gates = device_gates(request, *cx.mode, cx.account_pairing != nullptr);
  if (gates.bearer.empty() || gates.token) return;
  end_device_routes(*cx.host, device_key_of(gates.bearer));
}

std::optional<RouteOutcome> device_route(const RouteContext& cx, const HttpRequest& request) {
  const std::string_view m = request.method;
  const std::string_view p = request.path;
  if (m == "GET" && p == "/client/bootstrap") {
    return json_answer("200 OK", Json{{"protocols", Json::array({Json{{"major", 1}, {"latestMinor", 11}}})},
                                      {"runtimeVersion", kVersion},
                                      {"updateUrl", kClientUpdateUrl}});
  }
  const bool account_pairing = cx.account_pairing != nullptr;
  if (m == "GET" && p == "/client/v1/hello") {
    return hello(device_gates(request, *cx.mode, account_pairing), cx.account_pairing);
  }
  if (m == "GET" && p == "/client/v1/events") {
    DeviceGates gates = device_gates(request, *cx.mode, account_pairing);
    if (!gates.token) {
      Answer refusal = signed_out();
      refusal.close_after = true;
      return refusal;
    }
    return DeviceStream{std::move(gates.bearer), parse_u64_plus(query_value(request, "after").value_or("")).value_or(0)};
  }
  if (route_not_built(m, p)) return NoAnswer{};
  return std::nullopt;
}

}  // namespace qiv::ui

#include "qiv/ui/serve/routes.hpp"

#include <array>

#include "qiv/core/clock.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/page_assets.hpp"
#include "qiv/ui/serve/server.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "qiv_ui::serve";
constexpr std::uint64_t kPairingCodeMs = 600'000;
constexpr auto kPairingSession = std::chrono::seconds(7'776'000);

Answer token_refusal() { return plain_answer("401 Unauthorized", "token"); }
Answer not_found() { return plain_answer("404 Not Found", "not found"); }
Json entry_json(const RouteContext& cx) { return cx.entry_url ? Json(*cx.entry_url) : Json(nullptr); }
std::uint64_t now_ms() { return system_clock()->unix_ms(); }

Json lenient_body(const HttpRequest& request) {
  auto parsed = parse_json(request.body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::string string_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

RouteOutcome rpc(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  if (!a.signed_in) return token_refusal();
  const Json body = lenient_body(request);
  const std::string method = string_member(body, "method");
  Json params = Json::object();
  if (body.is_object()) {
    if (auto it = body.find("params"); it != body.end()) params = *it;
  }
  if (method == "attention_go") {
    return json_answer("200 OK",
                       Json{{"ok", false}, {"error", "only this computer's window opens another runtime's page"}});
  }
  CallStamp stamp;
  if (cx.mode->saved()) {
    stamp.by = cx.mode->store->token_name(a.caller_secret()).value_or("");
  } else {
    stamp.by = "local";
  }
  stamp.origin = std::string(header_value(request, "origin").value_or(""));
  stamp.dictation_owner = "web:" + sha256_hex(a.caller_secret());
  auto result = cx.host->call(method, std::move(params), stamp, cx.stop);
  if (result) return json_answer("200 OK", Json{{"ok", true}, {"result", std::move(*result)}});
  return json_answer("200 OK", Json{{"ok", false}, {"error", result.error()}});
}

RouteOutcome session_get(const RouteContext& cx, const Admission& a) {
  const Json manifest = web_manifest(cx.host->page_config(), "");
  return json_answer("200 OK", Json{{"signed_in", a.signed_in},
                                    {"entry", entry_json(cx)},
                                    {"pairing", cx.mode->saved()},
                                    {"accent", manifest["theme_color"]}});
}

RouteOutcome session_post(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  if (!cx.mode->saved()) return not_found();
  const Json body = lenient_body(request);
  auto issued = cx.mode->store->redeem_pairing_code(string_member(body, "code"), string_member(body, "name"), false);
  if (!issued) return NoAnswer{};
  if (!*issued) {
    return json_answer("401 Unauthorized", Json{{"ok", false}, {"error", "link"}, {"entry", entry_json(cx)}});
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t seconds = (*issued)->expires_ms > now ? ((*issued)->expires_ms - now) / 1000 : 0;
  Answer answer = json_answer("200 OK", Json{{"ok", true}, {"expires_ms", (*issued)->expires_ms}});
  answer.extra_headers = session_cookie_line(a.cookie, (*issued)->token, seconds);
  return answer;
}

RouteOutcome session_delete(const RouteContext& cx, const Admission& a) {
  if (cx.mode->saved() && a.session_token) {
    if (!cx.mode->store->revoke_secret(*a.session_token)) return NoAnswer{};
  }
  Answer answer = json_answer("200 OK", Json{{"ok", true}, {"entry", entry_json(cx)}});
  answer.extra_headers = session_cookie_line(a.cookie, "", 0);
  return answer;
}

RouteOutcome pair(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  if (!cx.mode->saved() || !a.signed_in) return token_refusal();
  const auto caller = cx.mode->store->lookup(a.caller_secret());
  if (!caller) return token_refusal();
  const auto body = parse_json(request.body);
  if (!body) return json_answer("400 Bad Request", Json{{"error", "request"}});
  CredentialScope scope = CredentialScope::owner;
  if (body->is_object()) {
    if (auto it = body->find("scope"); it != body->end() && it->is_string()) {
      if (*it == "external_client") {
        scope = CredentialScope::external_client;
      } else if (*it != "owner") {
        return json_answer("400 Bad Request", Json{{"error", "scope"}});
      }
    }
  }
  auto code = cx.mode->store->create_pairing_code(caller->name, std::chrono::milliseconds(kPairingCodeMs),
                                                  kPairingSession, caller->expires_ms, scope);
  if (!code) return NoAnswer{};
  return json_answer("200 OK", Json{{"code", *code}, {"expires_ms", now_ms() + kPairingCodeMs}});
}

RouteOutcome page_file(const RouteContext& cx, const HttpRequest& request) {
  if (!cx.page) return not_found();
  auto asset = page_asset_response(*cx.page, request.path);
  if (!asset) return not_found();
  return Answer{.status = "200 OK",
                .content_type = std::move(asset->content_type),
                .body = std::move(asset->bytes),
                .security = asset_path_in_strict_set(*cx.page, request.path) ? SecurityBlock::strict
                                                                             : SecurityBlock::page};
}

RouteOutcome route(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  const std::string_view m = request.method;
  const std::string_view p = request.path;
  if (auto device = device_route(cx, request)) return std::move(*device);
  if (m == "GET") {
    if (p == "/health") return json_answer("200 OK", Json{{"ok", true}, {"version", kVersion}});
    if (p == "/events") {
      if (!a.signed_in) return token_refusal();
      if (cx.mode->saved()) return BrowserStream{a.caller_secret()};
      return BrowserStream{};
    }
    if (p == "/session") return session_get(cx, a);
    if (p == "/manifest.webmanifest") {
      if (!cx.page) return not_found();
      return Answer{.status = "200 OK",
                    .content_type = "application/manifest+json",
                    .body = print_json(web_manifest(cx.host->page_config(), cx.page->title))};
    }
    return page_file(cx, request);
  }
  if (m == "POST") {
    if (p == "/rpc") return rpc(cx, request, a);
    if (p == "/pair") return pair(cx, request, a);
    if (p == "/session") return session_post(cx, request, a);
  }
  if (m == "DELETE" && p == "/session") return session_delete(cx, a);
  return plain_answer("405 Method Not Allowed", "");
}

}  // namespace

bool is_webhook_path(std::string_view path) { return path.size() >= 13 && path.starts_with("/webhooks/v1/"); }

bool asset_path_in_strict_set(const PageSettings& page, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return false;
  const auto relative = page_relative_path(path);
  return relative && page.second_names.contains(*relative);
}

RouteOutcome serve_request(const RouteContext& cx, const HttpRequest& request, bool peer_is_loopback) {
  auto admitted = admit(request, *cx.mode, cx.port, peer_is_loopback);
  if (auto* refusal = std::get_if<Answer>(&admitted)) return std::move(*refusal);
  const Admission& a = std::get<Admission>(admitted);

  if (is_webhook_path(request.path)) {
    if (request.method != "POST") return json_answer("405 Method Not Allowed", Json{{"error", "Use a signed POST request"}});
    if (!request.query.empty()) {
      return json_answer("400 Bad Request", Json{{"error", "Webhook parameters belong in signed inputs"}});
    }
    log::error(kLogTarget, "webhook transport failed", {{"error", "the webhook receiver is not built yet"}});
    return json_answer("503 Service Unavailable", Json{{"error", "Webhook is temporarily unavailable"}});
  }

  if (request.method != "GET" && request.method != "HEAD" && (a.session_token || request.path == "/session") &&
      !request_same_origin(request)) {
    return plain_answer("403 Forbidden", "origin");
  }
  return route(cx, request, a);
}

}  // namespace qiv::ui

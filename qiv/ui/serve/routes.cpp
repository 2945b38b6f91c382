#include "qiv/ui/serve/routes.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "qiv/core/clock.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/log.hpp"
#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/limits.hpp"
#include "qiv/ui/resources/call_arms.hpp"
#include "qiv/ui/resources/uploads.hpp"
#include "qiv/interact/interaction/links.hpp"
#include "qiv/ui/serve/connection_routes.hpp"
#include "qiv/ui/serve/copy_part_route.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/page_assets.hpp"
#include "qiv/ui/serve/server.hpp"
#include "qiv/ui/webhooks/intake.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "qiv_ui::serve";

Answer token_refusal() { return plain_answer("401 Unauthorized", "token"); }
Answer not_found() { return plain_answer("404 Not Found", "not found"); }
// The same for the life of the program; a probe asks for it often.
Answer health_answer() {
  static const std::string body = print_json(Json{{"ok", true}, {"version", kVersion}});
  return Answer{.status = "200 OK", .content_type = "application/json", .body = body};
}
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

// The structure of a JSON text, checked as the reader would take it but
// without building a value: enough to find the envelope's method, and to
// weigh the value the reader would build.
//
// The weight is what the reader asks of the heap at its peak, from what
// the value holds: every value's place in its array (16 bytes) or object
// (48: the key and the value), the places held twice over as arrays grow
// by doubling and the largest container's three times over while it moves
// its items, 24 bytes for each array or object, a string's 32 and its
// text once it is past the 15 bytes kept inline (three times over when it
// has escapes, which build it piece by piece), and the key index the
// reader keeps beside an object of 16 members or more (80 bytes and the
// key a member), and 4 KiB for the reader's own small needs. A text that
// weighs more than it says takes the reader past the weight it was allowed.
class EnvelopeScan {
 public:
  explicit EnvelopeScan(std::string_view text) : t_(text) {}

  EnvelopeFacts facts() {
    space();
    std::string found;
    if (!at('{') || !object(1, &found)) return EnvelopeFacts{.method = {}, .weight = 0, .too_deep = too_deep_};
    space();
    if (i_ != t_.size()) return {};
    return EnvelopeFacts{
        .method = std::move(found), .weight = kReader + kValueSlot + weight_ + largest_places_, .too_deep = false};
  }

 private:
  static constexpr int kMaxDepth = static_cast<int>(JsonParseOptions{}.max_depth);
  static constexpr std::uint64_t kReader = 4096;
  static constexpr std::uint64_t kValueSlot = 16;
  static constexpr std::uint64_t kMemberSlot = 48;
  static constexpr std::uint64_t kContainer = 24;
  static constexpr std::uint64_t kStringObject = 32;
  static constexpr std::uint64_t kInlineText = 15;
  static constexpr std::uint64_t kIndexedMembers = 16;
  static constexpr std::uint64_t kIndexEntry = 80;

  // The text of a string whose quoted form starts at `at` and ends at i_.
  std::uint64_t text_weight(std::size_t at, bool escaped) const {
    const std::uint64_t bytes = i_ - at - 2;
    if (bytes <= kInlineText) return 0;
    return (bytes + 1) * (escaped ? 3 : 1);
  }
  void container(std::uint64_t places) {
    weight_ += kContainer + 2 * places;
    largest_places_ = std::max(largest_places_, places);
  }

  bool deeper() {
    too_deep_ = true;
    return false;
  }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool skip_one() {
    ++i_;
    return true;
  }
  bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }
  void digits() {
    while (digit()) ++i_;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  bool string(bool* escaped = nullptr) {
    ++i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (escaped) *escaped = true;
      if (i_ >= t_.size()) return false;
      const char escape = t_[i_++];
      if (escape == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (digit()) {
      digits();
    } else {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!digit()) return false;
      digits();
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digit()) return false;
      digits();
    }
    return true;
  }

  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(int depth) {
    space();
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': {
        const std::size_t at = i_;
        bool escaped = false;
        if (!string(&escaped)) return false;
        weight_ += kStringObject + text_weight(at, escaped);
        return true;
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return deeper();
    ++i_;
    space();
    std::uint64_t items = 0;
    if (at(']')) {
      container(0);
      return skip_one();
    }
    for (;;) {
      if (!value(depth)) return false;
      ++items;
      space();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      container(items * kValueSlot);
      return skip_one();
    }
  }

  // A string's text as the reader gives it; empty when it cannot be read.
  static std::string text_of(std::string_view quoted) {
    if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
    auto parsed = parse_json(quoted);
    return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
  }

  // Members in text order; with `method`, the last "method" member's text
  // when it is a string (a later member replaces an earlier one).
  bool object(int depth, std::string* method) {
    if (depth > kMaxDepth) return deeper();
    ++i_;
    space();
    std::uint64_t members = 0;
    std::uint64_t keys = 0;  // the key texts past the inline bytes
    if (at('}')) {
      container(0);
      return skip_one();
    }
    for (;;) {
      space();
      if (!at('"')) return false;
      const std::size_t key_at = i_;
      bool escaped = false;
      if (!string(&escaped)) return false;
      ++members;
      keys += text_weight(key_at, escaped);
      const std::string_view key = t_.substr(key_at, i_ - key_at);
      space();
      if (!at(':')) return false;
      ++i_;
      space();
      const std::size_t value_at = i_;
      if (!value(depth)) return false;
      if (method && text_of(key) == "method") {
        const std::string_view raw = t_.substr(value_at, i_ - value_at);
        *method = raw.starts_with('"') ? text_of(raw) : std::string();
      }
      space();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at('}')) return false;
      container(members * kMemberSlot);
      weight_ += keys;
      if (members >= kIndexedMembers) weight_ += members * kIndexEntry + keys;
      return skip_one();
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::uint64_t weight_ = 0;
  std::uint64_t largest_places_ = 0;
  bool too_deep_ = false;
};

Json envelope_error(std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; }

// The app's set-up jobs (installing tools, signing in to them, opening a
// page in this computer's browser or its window: a maker's, the account's,
// a connection's, the cloud runtime's) run programs on this computer: only
// for the person's own page (Admission::page), never for a saved token or a
// linked runtime's credential, in whatever carrier.
constexpr auto kSetupJobs = std::to_array<std::string_view>(
    {"devirir.run", "devirir.cancel_job", "devirir.open", "devirir.cloud_open", "devirir.manage_account",
     "devirir.account_sign_in", "devirir.add_credit", "devirir.plugins_connect"});

bool setup_job_call(std::string_view method, const Json& params) {
  if (method != "ext" || !params.is_object()) return false;
  const auto name = params.find("name");
  return name != params.end() && name->is_string() &&
         std::ranges::find(kSetupJobs, name->get_ref<const std::string&>()) != kSetupJobs.end();
}

RouteOutcome rpc(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  // The method decides before the params are read: a name that no route
  // takes costs no parse of what came with it.
  const EnvelopeFacts envelope = rpc_envelope_facts(request.body);
  if (envelope.too_deep) {
    return json_answer("200 OK", envelope_error("the call's body nests too deep: at most " +
                                                std::to_string(JsonParseOptions{}.max_depth) +
                                                " arrays and objects one inside another"));
  }
  if (envelope.method == "attention_go") {
    return json_answer("200 OK", envelope_error("only this computer's window opens another runtime's page"));
  }
  if (auto unknown = host_method_unknown(*cx.host, envelope.method)) {
    return json_answer("200 OK", envelope_error(*unknown));
  }
  // A body within the cap can still weigh many times its size as a value
  // (an array of 16 million ones); one that would is refused as too large.
  if (envelope.weight > kCallValueWeight) return plain_answer("413 Payload Too Large", "413 Payload Too Large");
  Json body = lenient_body(request);
  const std::string method = string_member(body, "method");
  Json params = Json::object();
  if (body.is_object()) {
    if (auto it = body.find("params"); it != body.end()) params = std::move(*it);
  }
  if (!a.page && setup_job_call(method, params)) {
    return json_answer("200 OK", envelope_error(ui_persons_own("set-up jobs run").full_text()));
  }
  CallStamp stamp;
  if (cx.mode->saved()) {
    stamp.by = cx.mode->store->token_name(a.caller_secret()).value_or("");
  } else {
    stamp.by = "local";
  }
  stamp.origin = std::string(header_value(request, "origin").value_or(""));
  stamp.dictation_owner = "web:" + sha256_hex(a.caller_secret());
  stamp.person = a.page;
  stamp.computer = a.computer;
  auto result = cx.host->call(method, std::move(params), stamp, cx.stop);
  if (result) return json_answer("200 OK", Json{{"ok", true}, {"result", std::move(*result)}});
  return json_answer("200 OK", envelope_error(result.error().full_text()));
}

// One part of one of the page's uploads as its bytes, not in a call as
// Base64: PUT /upload?runtime=R&session=S&upload=U&path=P&offset=N&length=L
// with the part's L bytes the body, its values percent-encoded. It writes
// into the upload that the resource operations of that runtime, session and
// upload name, by the rules of a part sent in a call, and answers as /rpc
// does: {"ok": true, "result": {"written": L}} or {"ok": false, "error"}.
class UploadPartSink final : public BodySink {
 public:
  explicit UploadPartSink(UploadPartWriter part) : part_(std::move(part)) {}
  std::optional<Answer> take(std::span<const std::uint8_t> piece) override {
    if (auto wrote = part_.write(piece); !wrote) return part_refused(wrote.error().full_text());
    return std::nullopt;
  }
  Answer done() override {
    auto finished = part_.finish();
    if (!finished) return part_refused(finished.error().full_text());
    return json_answer("200 OK", Json{{"ok", true}, {"result", std::move(*finished)}});
  }
  static Answer part_refused(std::string error) {
    return json_answer("400 Bad Request", envelope_error(std::move(error)));
  }

 private:
  UploadPartWriter part_;
};

HeadStep upload_part_head(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    return path_segment_decode(query_value(request, key).value_or(""));
  };
  const auto runtime = text("runtime");
  const auto session = text("session");
  const auto upload = text("upload");
  const auto path = text("path");
  if (!runtime || !session || !upload || !path) {
    return UploadPartSink::part_refused("a part's runtime, session, upload and path are percent-encoded UTF-8");
  }
  const auto offset = query_count(request, "offset");
  const auto length = query_count(request, "length");
  if (!offset || !length) return UploadPartSink::part_refused(std::string(kPartPlaceUnread));
  if (auto mismatch = part_length_mismatch(request, *length)) return UploadPartSink::part_refused(std::move(*mismatch));
  ResourceRef ref;
  ref.location.runtime = *runtime;
  ref.location.session = *session;
  auto part = UploadPartWriter::open(cx.host->store().root(), upload_key(ref, Json{{"upload", *upload}}), *path,
                                     *offset, *length);
  if (!part) return UploadPartSink::part_refused(part.error().full_text());
  return BodyRoute{.kind = BodyRoute::Kind::sink,
                   .cap = kUploadCallBytes,
                   .admission = a,
                   .sink = std::make_shared<UploadPartSink>(std::move(*part))};
}

RouteOutcome session_get(const RouteContext& cx, const Admission& a) {
  const Json manifest = web_manifest(cx.host->page_config(), "");
  return json_answer("200 OK", Json{{"signed_in", a.signed_in},
                                    {"entry", entry_json(cx)},
                                    {"pairing", cx.mode->saved()},
                                    {"accent", manifest["theme_color"]}});
}

RouteOutcome session_post(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  const Json body = lenient_body(request);
  auto told = cx.mode->store->redeem_pairing_code_told(string_member(body, "code"), string_member(body, "name"), false);
  if (!told) return NoAnswer{};
  const auto& issued = told->issued;
  if (!issued) {
    Json refusal{{"ok", false}, {"error", "link"}, {"entry", entry_json(cx)}};
    // A phone's code stays for the phone: the page says where it belongs.
    if (told->other_kind) refusal["for_phone"] = true;
    return json_answer("401 Unauthorized", std::move(refusal));
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t seconds = issued->expires_ms > now ? (issued->expires_ms - now) / 1000 : 0;
  Answer answer = json_answer("200 OK", Json{{"ok", true}, {"expires_ms", issued->expires_ms}});
  answer.extra_headers = session_cookie_line(a.cookie, issued->token, seconds);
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
  const auto caller = cx.mode->store->lookup(a.caller_secret());
  if (!caller) return token_refusal();
  const auto body = parse_json(request.body);
  if (!body) return json_answer("400 Bad Request", Json{{"error", "request"}});
  CredentialScope scope = CredentialScope::owner;
  bool browser = false;
  bool computer = false;
  if (body->is_object()) {
    if (auto it = body->find("scope"); it != body->end() && it->is_string()) {
      if (*it == "external_client") {
        scope = CredentialScope::external_client;
      } else if (*it != "owner") {
        return json_answer("400 Bad Request", Json{{"error", "scope"}});
      }
    }
    // A code gives no more than its maker holds: only the page makes one
    // that signs a browser in as the page.
    if (auto it = body->find("browser"); it != body->end() && it->is_boolean() && it->get<bool>()) browser = a.page;
    // Nor one whose link answers what waits for the person here: that
    // computer carries its own person's answers.
    if (auto it = body->find("computer"); it != body->end() && it->is_boolean() && it->get<bool>()) computer = a.page;
  }
  auto code = cx.mode->store->create_pairing_code(caller->name, std::chrono::milliseconds(kPairingCodeMs),
                                                  kPairingSession, caller->expires_ms, scope, browser, computer);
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
                .security = asset_security(*cx.page, request.path)};
}

HeadStep route(const RouteContext& cx, const HttpRequest& request, const Admission& a) {
  using Kind = BodyRoute::Kind;
  const std::string_view m = request.method;
  const std::string_view p = request.path;
  forget_gone_device(cx, request);
  if (m == "POST" && p == "/client/v1/pair") return BodyRoute{Kind::device_pair, kSmallBodyCap, a};
  if (m == "POST" && p == "/client/v1/account-pair") return BodyRoute{Kind::account_pair, kSmallBodyCap, a};
  if (auto connection = connection_head(cx, request, a)) return std::move(*connection);
  if (auto mutation = device_mutation_head(cx, request, a)) return std::move(*mutation);
  if (auto push = device_push_head(cx, request, a)) return std::move(*push);
  if (auto body = device_body_head(cx, request, a)) return std::move(*body);
  if (auto device = device_route(cx, request)) return std::move(*device);
  if (m == "GET") {
    if (p == "/health") return health_answer();
    if (p == "/events") {
      // A stream refused is closed: it holds nothing, not even an idle
      // connection.
      if (!a.signed_in) {
        Answer refusal = token_refusal();
        refusal.close_after = true;
        return refusal;
      }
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
    if (p == "/rpc") {
      if (!a.signed_in) return token_refusal();
      return BodyRoute{Kind::rpc, kCallBodyCap, a};
    }
    if (p == "/pair") {
      if (!cx.mode->saved() || !a.signed_in) return token_refusal();
      return BodyRoute{Kind::pair, kSmallBodyCap, a};
    }
    if (p == "/session") {
      if (!cx.mode->saved()) return not_found();
      return BodyRoute{Kind::sign_in, kSmallBodyCap, a};
    }
  }
  if (m == "PUT" && p == "/upload") {
    if (!a.signed_in) return token_refusal();
    return upload_part_head(cx, request, a);
  }
  if (m == "PUT" && p == interact::kCopyPartPath) return copy_part_head(cx, request, a);
  if (m == "DELETE" && p == "/session") return session_delete(cx, a);
  return plain_answer("405 Method Not Allowed", "");
}

}  // namespace

bool head_step_is_immediate(const HttpRequest& request, const AccessMode& mode) {
  return !mode.saved() && request.method == "GET" && request.path == "/health";
}

bool is_webhook_path(std::string_view path) { return path.size() >= 13 && path.starts_with("/webhooks/v1/"); }

SecurityBlock asset_security(const PageSettings& page, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return SecurityBlock::page;
  const auto relative = page_relative_path(path);
  if (!relative) return SecurityBlock::page;
  if (page.second_names.contains(*relative)) return SecurityBlock::strict;
  if (page.frame_names.contains(*relative)) return SecurityBlock::frame;
  return SecurityBlock::page;
}

EnvelopeFacts rpc_envelope_facts(std::string_view body) { return EnvelopeScan(body).facts(); }

HeadStep serve_head(const RouteContext& cx, const HttpRequest& request, const Peer& peer) {
  auto admitted = admit(request, *cx.mode, cx.port, peer.loopback);
  if (auto* refusal = std::get_if<Answer>(&admitted)) return std::move(*refusal);
  const Admission& a = std::get<Admission>(admitted);

  if (is_webhook_path(request.path)) {
    if (request.method != "POST") return json_answer("405 Method Not Allowed", Json{{"error", "Use a signed POST request"}});
    if (!request.query.empty()) {
      return json_answer("400 Bad Request", Json{{"error", "Webhook parameters belong in signed inputs"}});
    }
    return BodyRoute{BodyRoute::Kind::webhook, kWebhookBodyCap, a};
  }

  if (request.method != "GET" && request.method != "HEAD" && (a.session_token || request.path == "/session") &&
      !request_same_origin(request)) {
    return plain_answer("403 Forbidden", "origin");
  }
  return route(cx, request, a);
}

RouteOutcome serve_body(const RouteContext& cx, const HttpRequest& request, const BodyRoute& route) {
  switch (route.kind) {
    case BodyRoute::Kind::rpc: return rpc(cx, request, route.admission);
    case BodyRoute::Kind::pair: return pair(cx, request, route.admission);
    case BodyRoute::Kind::sign_in: return session_post(cx, request, route.admission);
    case BodyRoute::Kind::device_pair: return device_pair(cx, request);
    case BodyRoute::Kind::account_pair: return device_account_pair(cx, request);
    case BodyRoute::Kind::connection: return connection_body(cx, request);
    case BodyRoute::Kind::mutation: return device_mutation(cx, request);
    case BodyRoute::Kind::push: return device_push(cx, request);
    case BodyRoute::Kind::device: return device_body(cx, request);
    case BodyRoute::Kind::sink: return route.sink->done();
    case BodyRoute::Kind::webhook: break;
  }
  auto received = webhook_receive(*cx.host, std::string_view(request.path).substr(13), request.headers, request.body);
  if (!received) {
    log::error(kLogTarget, "webhook transport failed", {{"error", received.error().full_text()}});
    return json_answer("503 Service Unavailable", Json{{"error", std::string(kWebhookUnavailable)}});
  }
  return json_answer(std::move(received->status), received->body);
}

}  // namespace qiv::ui

/*
 * Computes and checks the HMAC-SHA256 signatures on webhook requests and preview replies, and
 * reads and writes the two JSON bodies of a preview. Signer and verifier build the signed text
 * through the same functions, so changing a format changes both ends here and breaks any outside
 * sender that keeps the old one. Requests and replies start their signed text with different first
 * lines, so a signature made for one cannot pass as the other. Nothing is kept between calls: the
 * credential comes in with the signing context and the time as an argument.
 */
#include "qiv/ui/webhooks/signing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "qiv/core/base64.hpp"
#include "qiv/core/json.hpp"

namespace qiv::ui {
namespace {

// The verifying functions give this one reason for every failure, so their result does not show
// which check failed.
std::unexpected<std::string> not_verified() { return std::unexpected(std::string(kWebhookNotVerified)); }

// The newline is not among these characters, which matters because it separates the fields of the
// signed texts. The ranges are plain ASCII and do not depend on the locale.
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

using Mac = std::array<unsigned char, 32>;

// HMAC-SHA256 keyed by the credential's text; false only when OpenSSL itself
// fails, which a caller treats as a failed check.
bool mac_of(std::string_view key, std::string_view text, Mac& out) {
  std::size_t written = 0;
  const unsigned char* done =
      EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), out.size(), &written);
  // Null means OpenSSL failed. The length is compared as well, so a shorter result cannot pass
  // with part of the buffer unwritten.
  return done != nullptr && written == out.size();
}

}  // namespace

// 32 bytes encode to 43 characters without padding. An empty result means the computation failed,
// and webhook_signature_decode refuses it for its length.
std::string webhook_mac(std::string_view key, std::string_view text) {
  Mac mac{};
  if (!mac_of(key, text, mac)) return {};
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

namespace {

bool mac_matches(std::string_view key, std::string_view text, const std::vector<unsigned char>& given) {
  Mac mac{};
  // The sizes must agree before the comparison, which reads a full 32 bytes from both sides.
  if (!mac_of(key, text, mac) || given.size() != mac.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a guessed signature was right.
  return CRYPTO_memcmp(mac.data(), given.data(), mac.size()) == 0;
}

// The canonical decimal form of an unsigned 64-bit number, and nothing else.
std::optional<std::uint64_t> canonical_u64(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit without reporting an error, so "12x"
  // is caught only by comparing `end`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Printing the number back refuses leading zeros: "007" reads as 7, prints as "7" and does not
  // match.
  if (std::to_string(value) != text) return std::nullopt;
  return value;
}

// One object holding exactly `keys`, each once and a string.
std::expected<std::map<std::string, std::string>, std::string> strict_object(std::string_view body,
                                                                             std::initializer_list<std::string_view> keys) {
  // Repeated keys are kept so that the loop below sees both and can refuse the second; a merging
  // reader would hide it.
  auto parsed = parse_json(body, JsonParseOptions{.keep_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("expected a JSON object"));
  std::map<std::string, std::string> found;
  for (const auto& [key, value] : parsed->items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) return std::unexpected("unknown field `" + key + "`");
    if (found.contains(key)) return std::unexpected("duplicate field `" + key + "`");
    if (!value.is_string()) return std::unexpected("field `" + key + "` is not a string");
    found.emplace(key, value.get<std::string>());
  }
  // Unknown and repeated keys are already refused, so after this loop `found` holds exactly
  // `keys`, and callers can use at() without it throwing.
  for (auto k : keys) {
    if (!found.contains(std::string(k))) return std::unexpected("missing field `" + std::string(k) + "`");
  }
  return found;
}

}  // namespace

// These words appear both in the x-qiv-mode header and in the signed text, so changing one
// invalidates the signatures of existing senders.
std::string_view webhook_mode_word(WebhookMode mode) { return mode == WebhookMode::preview ? "preview" : "deliver"; }

bool webhook_is_token(std::string_view text) {
  if (text.empty() || text.size() > kWebhookTokenMax) return false;
  for (char c : text) {
    if (!token_char(c)) return false;
  }
  return true;
}

// For endpoint wh-1, connection hc-1, a delivery at 1700 and event e1, the lines are
// qiv-webhook-v1, wh-1, hc-1, deliver, 1700 and e1, followed by the body. Only the body may
// contain newlines, since it comes last; a newline in an earlier field would blur where the fields
// end.
std::string webhook_signed_text(const WebhookSigningContext& cx, WebhookMode mode, std::string_view timestamp,
                                std::string_view event, std::string_view body) {
  std::string text = "qiv-webhook-v1\n";
  for (std::string_view line : {std::string_view(cx.endpoint), std::string_view(cx.connection),
                                webhook_mode_word(mode), timestamp, event}) {
    text += line;
    text += '\n';
  }
  text += body;
  return text;
}

std::vector<std::pair<std::string, std::string>> webhook_sign_request(const WebhookSigningContext& cx,
                                                                      WebhookMode mode, std::uint64_t timestamp,
                                                                      std::string_view event, std::string_view body) {
  // The number is printed once, so the header and the signed text carry the same digits.
  const std::string stamp = std::to_string(timestamp);
  const std::string signature = "v1=" + webhook_mac(cx.credential, webhook_signed_text(cx, mode, stamp, event, body));
  return {{"x-qiv-connection", cx.connection},
          {"x-qiv-mode", std::string(webhook_mode_word(mode))},
          {"x-qiv-timestamp", stamp},
          {"x-qiv-event", std::string(event)},
          {"x-qiv-signature", signature}};
}

std::expected<std::string, std::string> webhook_header_value(const WebhookHeaderMap& headers, std::string_view name) {
  // The name is looked up as given, so it must be in lower case like the names webhook_receive
  // keeps.
  const auto found = headers.find(name);
  if (found == headers.end()) return not_verified();
  return found->second;
}

std::expected<std::vector<unsigned char>, std::string> webhook_signature_decode(std::string_view text) {
  // The core reader refuses "+", "/", "=" and a last character whose unused
  // bits are not zero, so one signature has one spelling.
  if (text.size() != 43) return not_verified();
  auto bytes = base64url_decode(text);
  if (!bytes || bytes->size() != 32) return not_verified();
  return std::move(*bytes);
}

std::expected<WebhookVerified, std::string> webhook_verify_request(const WebhookSigningContext& cx,
                                                                   const WebhookHeaderMap& headers,
                                                                   std::string_view body, WebhookMode expected,
                                                                   std::uint64_t now_ms) {
  // The cheap checks come first, so an oversized body is refused before any hashing.
  if (body.size() > kWebhookBodyCap) return not_verified();
  // The context's own ids must be tokens as well, because they become lines of the signed text.
  if (!webhook_is_token(cx.endpoint) || !webhook_is_token(cx.connection)) return not_verified();
  const auto connection = webhook_header_value(headers, "x-qiv-connection");
  if (!connection || *connection != cx.connection) return not_verified();
  const auto mode = webhook_header_value(headers, "x-qiv-mode");
  if (!mode || *mode != webhook_mode_word(expected)) return not_verified();
  const auto stamp = webhook_header_value(headers, "x-qiv-timestamp");
  if (!stamp) return not_verified();
  const auto timestamp = canonical_u64(*stamp);
  if (!timestamp) return not_verified();
  // The larger value comes first so the unsigned difference cannot wrap. A stamp of 1000 at time
  // 4000 and a stamp of 4000 at time 1000 both give 3000, so the limit holds for past and future
  // alike.
  const std::uint64_t distance = *timestamp > now_ms ? *timestamp - now_ms : now_ms - *timestamp;
  if (distance > kWebhookClockSkewMs) return not_verified();
  const auto event = webhook_header_value(headers, "x-qiv-event");
  // Without the token check an event id holding a newline could shift the field boundaries of the
  // signed text.
  if (!event || !webhook_is_token(*event)) return not_verified();
  const auto signature = webhook_header_value(headers, "x-qiv-signature");
  if (!signature || !signature->starts_with("v1=")) return not_verified();
  // Drops the three characters of "v1=" tested above.
  const auto mac = webhook_signature_decode(std::string_view(*signature).substr(3));
  if (!mac) return not_verified();
  if (!mac_matches(cx.credential, webhook_signed_text(cx, expected, *stamp, *event, body), *mac)) {
    return not_verified();
  }
  // Both values are covered by the signature just checked, so the caller may act on them.
  return WebhookVerified{*event, *timestamp};
}

std::string webhook_preview_response_text(const WebhookSigningContext& cx, std::string_view event,
                                          std::string_view challenge) {
  // The text holds neither time nor mode; what makes a reply fresh is the challenge, which the
  // checking side generates anew for each preview.
  std::string text = "qiv-webhook-preview-response-v1\n";
  for (std::string_view line :
       {std::string_view(cx.endpoint), std::string_view(cx.connection), event, challenge}) {
    text += line;
    text += '\n';
  }
  return text;
}

std::expected<ChallengeReply, std::string> webhook_preview_reply(const WebhookSigningContext& cx,
                                                                 std::string_view event, std::string_view challenge) {
  // The challenge comes from a JSON string and could hold any character, a newline included, so it
  // must be a token before it becomes a line of signed text.
  if (!webhook_is_token(event) || !webhook_is_token(challenge)) {
    return std::unexpected(std::string(kWebhookChallengeInvalid));
  }
  return ChallengeReply{cx.endpoint, cx.connection, std::string(challenge),
                        webhook_mac(cx.credential, webhook_preview_response_text(cx, event, challenge))};
}

std::expected<void, std::string> webhook_check_preview_reply(const WebhookSigningContext& cx, std::string_view event,
                                                            std::string_view challenge, const ChallengeReply& reply) {
  // The signature below is computed over the expected values and not over the reply's, so the
  // reply's own fields have to be compared separately.
  if (reply.endpoint != cx.endpoint || reply.connection != cx.connection || reply.challenge != challenge) {
    return not_verified();
  }
  const auto mac = webhook_signature_decode(reply.signature);
  if (!mac) return not_verified();
  if (!mac_matches(cx.credential, webhook_preview_response_text(cx, event, challenge), *mac)) return not_verified();
  return {};
}

std::expected<std::string, std::string> webhook_challenge_read(std::string_view body) {
  auto fields = strict_object(body, {"challenge"});
  if (!fields) return std::unexpected(std::move(fields).error());
  return std::move(fields->at("challenge"));
}

std::string webhook_challenge_write(std::string_view challenge) {
  return print_json(Json{{"challenge", std::string(challenge)}});
}

// Reads the shape only; the signature is not checked until webhook_check_preview_reply.
std::expected<ChallengeReply, std::string> webhook_challenge_reply_read(std::string_view body) {
  auto fields = strict_object(body, {"endpoint", "connection", "challenge", "signature"});
  if (!fields) return std::unexpected(std::move(fields).error());
  return ChallengeReply{fields->at("endpoint"), fields->at("connection"), fields->at("challenge"),
                        fields->at("signature")};
}

// The field names must stay those webhook_challenge_reply_read lists, because it refuses an
// unknown field as well as a missing one.
std::string webhook_challenge_reply_write(const ChallengeReply& reply) {
  return print_json(Json{{"endpoint", reply.endpoint},
                         {"connection", reply.connection},
                         {"challenge", reply.challenge},
                         {"signature", reply.signature}});
}

}  // namespace qiv::ui

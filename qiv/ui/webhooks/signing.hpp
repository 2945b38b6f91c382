// Signed webhook requests, byte for byte: what a sender signs, what a
// receiver checks, and the preview exchange that proves an address reaches a
// runtime holding the same credential. Every operation is pure.
//
//   WebhookSigningContext cx{endpoint, connection, credential};
//   auto headers = webhook_sign_request(cx, WebhookMode::deliver, now_ms, "order.paid", body);
//   auto verified = webhook_verify_request(cx, kept_headers, body, WebhookMode::deliver, now_ms);
//
// The signed text is, each line ended by LF: "qiv-webhook-v1", the endpoint
// id, the connection id, the mode word, the timestamp as sent, the event
// name, then the body bytes with nothing after them. The MAC is HMAC-SHA256
// keyed by the credential's 43 characters as they stand (never decoded),
// sent as "v1=" and 43 characters of unpadded base64url.
//
// Every refusal of a check is the one reason "request is not verified": a
// receiver never tells which rule failed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/ui/limits.hpp"

namespace qiv::ui {

inline constexpr std::string_view kWebhookNotVerified = "request is not verified";
inline constexpr std::string_view kWebhookChallengeInvalid = "the preview challenge is invalid";

struct WebhookSigningContext {
  std::string endpoint;
  std::string connection;
  std::string credential;
};

enum class WebhookMode { preview, deliver };

// "preview" or "deliver".
std::string_view webhook_mode_word(WebhookMode mode);

// 1 to 128 of the ASCII letters, digits and "-", ".", ":", "_".
bool webhook_is_token(std::string_view text);

// The x-qiv- headers of a request, names lowered, one value each.
using WebhookHeaderMap = std::map<std::string, std::string, std::less<>>;

struct WebhookVerified {
  std::string event;
  std::uint64_t timestamp = 0;
};

struct ChallengeReply {
  std::string endpoint;
  std::string connection;
  std::string challenge;
  std::string signature;  // 43 characters, no "v1="
};

// HMAC-SHA256 of the text keyed by the credential's text, as 43 characters
// of unpadded base64url.
std::string webhook_mac(std::string_view credential, std::string_view text);

std::string webhook_signed_text(const WebhookSigningContext& cx, WebhookMode mode, std::string_view timestamp,
                                std::string_view event, std::string_view body);

// The five headers in their order: connection, mode, timestamp, event,
// signature.
std::vector<std::pair<std::string, std::string>> webhook_sign_request(const WebhookSigningContext& cx,
                                                                      WebhookMode mode, std::uint64_t timestamp,
                                                                      std::string_view event, std::string_view body);

[[nodiscard]] std::expected<WebhookVerified, std::string> webhook_verify_request(const WebhookSigningContext& cx,
                                                                                 const WebhookHeaderMap& headers,
                                                                                 std::string_view body,
                                                                                 WebhookMode expected,
                                                                                 std::uint64_t now_ms);

[[nodiscard]] std::expected<std::string, std::string> webhook_header_value(const WebhookHeaderMap& headers,
                                                                          std::string_view name);

// Exactly 43 characters of the URL-safe alphabet that decode canonically to
// 32 bytes.
[[nodiscard]] std::expected<std::vector<unsigned char>, std::string> webhook_signature_decode(std::string_view text);

std::string webhook_preview_response_text(const WebhookSigningContext& cx, std::string_view event,
                                          std::string_view challenge);

[[nodiscard]] std::expected<ChallengeReply, std::string> webhook_preview_reply(const WebhookSigningContext& cx,
                                                                               std::string_view event,
                                                                               std::string_view challenge);

[[nodiscard]] std::expected<void, std::string> webhook_check_preview_reply(const WebhookSigningContext& cx,
                                                                          std::string_view event,
                                                                          std::string_view challenge,
                                                                          const ChallengeReply& reply);

// The strict JSON forms: one object with exactly these keys, each once,
// nothing but white space after it. `challenge` of a Challenge may be any
// JSON text here; the reply's maker checks it.
[[nodiscard]] std::expected<std::string, std::string> webhook_challenge_read(std::string_view body);
std::string webhook_challenge_write(std::string_view challenge);
[[nodiscard]] std::expected<ChallengeReply, std::string> webhook_challenge_reply_read(std::string_view body);
std::string webhook_challenge_reply_write(const ChallengeReply& reply);

}  // namespace qiv::ui

// Sending one notice to one browser's Web Push subscription (RFC 8030): the
// message encrypted to the device's keys, signed with VAPID, and the push
// service's answer turned into one of four outcomes. Nothing here retries or
// stores anything; the delivery worker decides what follows.
//
//   WebOutcome out = web_push_send(sender, device, PushMessage{...}, now_s, stop);
//   // delivered (2xx), gone (404, 410), retry (no answer, 429, 5xx), failed (the rest)
//
// The request carries, in this order: Authorization, Content-Encoding
// "aes128gcm", Content-Type "application/octet-stream", TTL "86400",
// Urgency "high" or "normal", and Topic (push_topic of the notice id). No
// outcome text holds the endpoint's path or a header value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/model/http/http_client.hpp"
#include "qiv/tools/web/client.hpp"
#include "qiv/ui/notify/push_records.hpp"
#include "qiv/ui/notify/web_push_crypto.hpp"

namespace qiv::ui {

struct PushMessage {
  std::string id;     // the attention item's id
  std::string title;  // the item's title
  std::string body;   // its text
  std::string tag;    // its target (the chat it opens)
  bool high = false;  // it waits for the person's answer
};

// {"id","title","body","tag"} compact, in that order: what the page's
// service worker reads.
[[nodiscard]] std::expected<std::string, std::string> push_message_json(const PushMessage& message);

struct WebOutcome {
  enum class Kind { delivered, gone, retry, failed };
  Kind kind = Kind::failed;
  std::string text;  // for retry and failed
  friend bool operator==(const WebOutcome&, const WebOutcome&) = default;
};

// The subject of a device without an https origin.
inline constexpr std::string_view kVapidContact = "mailto:notices@localhost";

// What a send needs of the notifier: its signing key (none when it could not
// be had) and the push-service client.
struct WebPushSender {
  const std::optional<P256Key>* key = nullptr;
  tools::web::PublicHttpsClient client;
};

// The push-service client: the public HTTPS client (10 s to connect, 20 s
// in all, never this machine or a private network), nothing of the answer
// kept beyond its status.
tools::web::PublicHttpsClient push_service_client();

WebOutcome web_push_send(const WebPushSender& sender, const Device& device, const PushMessage& message,
                         std::uint64_t now_s, std::stop_token stop);

}  // namespace qiv::ui

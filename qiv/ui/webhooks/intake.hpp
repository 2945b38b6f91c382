// The intake of signed requests to /webhooks/v1/<endpoint id>: the endpoint
// is found, the request verified against the connection its mode calls for,
// a preview answered with a signed reply, and a delivery turned into an
// event and the automation run it names.
//
//   auto answer = webhook_receive(host, "wh-…", request_headers, body);
//   answer->status;   // "202 Accepted"
//   answer->body;     // {"run", "work", "conversation", "duplicate"}
//
// Answers for a known endpoint go to its delivery log: one `rejected` entry
// per endpoint per second for requests that do not verify or whose
// connection's credential cannot be read (that one's reason the 503's words
// and the credential's failure, and saved secrets that do not open are told
// once on the host's list of what waits), every other outcome of a verified
// request as it is decided. A failure (the store, the credential, the clock,
// a log append, the run's follow-up) is the caller's 503, in the words
// kWebhookUnavailable alone; the sender never learns which rule refused it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/webhooks/webhooks_call.hpp"

namespace qiv::ui {

inline constexpr std::string_view kWebhookUnavailable = "Webhook is temporarily unavailable";

struct WebhookAnswer {
  std::string status;  // "202 Accepted"
  Json body;
};

[[nodiscard]] std::expected<WebhookAnswer, UiError> webhook_receive(
    const WebhooksCall& call, std::string_view endpoint,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

struct WebhookEvent {
  std::string source;
  std::string account;
  std::string key;
  std::string kind;
  std::optional<std::string> actor;
  std::optional<std::string> subject;
  std::string label;
  std::optional<std::string> payload;
  std::map<std::string, std::string> attributes;
  std::uint64_t at = 0;
};

// The body {"inputs": {...}} as an event whose payload is that object in
// compact JSON with the keys of every object sorted; any refusal's reason
// stays inside the runtime.
[[nodiscard]] std::expected<std::vector<WebhookEvent>, std::string> webhook_event_from_delivery(
    std::string_view account, std::string_view automation, std::string_view body, std::uint64_t timestamp,
    std::string_view event);

[[nodiscard]] std::expected<void, std::string> webhook_event_check(const WebhookEvent& event);

// The value with the keys of every object, at every depth, in byte order.
Json webhook_sorted_json(const Json& value);

}  // namespace qiv::ui

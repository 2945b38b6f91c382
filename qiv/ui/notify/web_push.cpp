/*
 * Sends one notification to one device and sorts the result into an outcome. The steps run from
 * cheap checks to the network: signing key and endpoint first, then the JSON payload, its
 * encryption, the VAPID header and last the POST. A step that fails before the POST ends the send
 * as failed, with that step's own text.
 */
#include "qiv/ui/notify/web_push.hpp"

#include "qiv/core/json.hpp"
#include "qiv/model/http/wire_text.hpp"

namespace qiv::ui {

namespace http = model::http;

std::expected<std::string, std::string> push_message_json(const PushMessage& message) {
  return print_json(Json{{"id", message.id}, {"title", message.title}, {"body", message.body}, {"tag", message.tag}});
}

tools::web::PublicHttpsClient push_service_client() {
  auto client = tools::web::public_https_client();
  client.options.max_error_body_bytes = 0;
  return client;
}

namespace {

WebOutcome failed(std::string text) { return WebOutcome{WebOutcome::Kind::failed, std::move(text)}; }

}  // namespace

WebOutcome web_push_send(const WebPushSender& sender, const Device& device, const PushMessage& message,
                         std::uint64_t now_s, std::stop_token stop) {
  // key points to an optional, so a null pointer and an empty optional both mean there is nothing
  // to sign with.
  if (sender.key == nullptr || !*sender.key) return failed("no push key");
  // This stands before the encryption and the request, so an endpoint outside the known services
  // is never contacted.
  if (!is_known_push_service(device.endpoint)) return failed("not a known push service");
  auto payload = push_message_json(message);
  if (!payload) return failed(std::move(payload).error());
  auto body = web_push_encrypt(device.p256dh, device.auth, *payload);
  if (!body) return failed(std::move(body).error());
  const std::string subject =
      device.origin.size() > 7 && device.origin.starts_with("https://") ? device.origin : std::string(kVapidContact);
  auto authorization = vapid_authorization(**sender.key, device.endpoint, subject, now_s);
  if (!authorization) return failed(std::move(authorization).error());

  http::Request request{.method = "POST",
                        .url = device.endpoint,
                        .headers = {{"Authorization", std::move(*authorization)},
                                    {"Content-Encoding", "aes128gcm"},
                                    {"Content-Type", "application/octet-stream"},
                                    {"TTL", "86400"},
                                    {"Urgency", message.high ? "high" : "normal"},
                                    {"Topic", push_topic(message.id)}},
                        .body = std::move(*body)};
  // Only the status counts; the answer's body is left unread.
  auto answer = tools::web::public_https_open(sender.client, request, std::move(stop));
  // Without a status nothing tells whether the subscription still stands, so the device is not
  // reported gone and the message may be tried again.
  if (!answer) return WebOutcome{WebOutcome::Kind::retry, answer.error().message};
  const std::uint16_t status = answer->status();
  if (status >= 200 && status <= 299) return WebOutcome{WebOutcome::Kind::delivered, ""};
  if (status == 404 || status == 410) return WebOutcome{WebOutcome::Kind::gone, ""};
  const std::string text = "the push service answered " + http::status_text(status);
  // 429 and 503 speak of the service's present state and may pass; 400 or 403 judges this request
  // and falls through to failed.
  if (status == 429 || (status >= 500 && status <= 599)) return WebOutcome{WebOutcome::Kind::retry, text};
  return failed(text);
}

}  // namespace qiv::ui

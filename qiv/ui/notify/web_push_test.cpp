#include "qiv/ui/notify/web_push.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/ui/notify/push_test_support.hpp"

namespace qiv::ui {
namespace {

// RFC 8291's user agent: its keys stand for a browser's subscription.
constexpr std::string_view kWebPushUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kWebPushAuth = "BTBZMqHH6r4Tts7J_aSIgg";

Device device(std::string endpoint, std::string origin = "") {
  return Device{.endpoint = std::move(endpoint), .p256dh = std::string(kWebPushUaPublic), .auth = std::string(kWebPushAuth),
                .name = "phone", .added_ms = 0, .by = "local", .origin = std::move(origin)};
}

PushMessage message(std::string id = "chat:s1:5", bool high = true) {
  return PushMessage{.id = std::move(id), .title = "a chat", .body = "May I?", .tag = "chat:s1", .high = high};
}

struct Fixture {
  testing::PushServiceFake push{"fcm.googleapis.com"};
  std::optional<P256Key> key = P256Key::generate().value();
  WebPushSender sender{&key, push.client(push_service_client())};
};

TEST(WebPushSend, SendsTheSixHeadersInOrderAndASignedEncryptedBody) {
  Fixture f;
  const auto out = web_push_send(f.sender, device("https://fcm.googleapis.com/fcm/send/abc"), message(), 1'000, {});
  ASSERT_EQ(out, (WebOutcome{WebOutcome::Kind::delivered, ""})) << out.text;
  const auto requests = f.push.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/fcm/send/abc");
  const std::vector<std::string> names = {"authorization", "content-encoding", "content-type", "ttl", "urgency",
                                          "topic"};
  std::vector<std::string> seen;
  for (const auto& field : request.headers) {
    const std::string lower = ascii_lowered(field.name);
    if (std::ranges::find(names, lower) != names.end()) seen.push_back(lower);
  }
  EXPECT_EQ(seen, names);
  EXPECT_EQ(request.header("Content-Encoding"), "aes128gcm");
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(request.header("TTL"), "86400");
  EXPECT_EQ(request.header("Urgency"), "high");
  EXPECT_EQ(request.header("Topic"), push_topic("chat:s1:5"));
  // The token names this origin and verifies against the key `k=` gives.
  const std::string authorization = request.header("Authorization").value_or("");
  ASSERT_TRUE(authorization.starts_with("vapid t="));
  const auto comma = authorization.find(", k=");
  const std::string token = authorization.substr(8, comma - 8);
  EXPECT_EQ(base64url_encode(f.key->public_point()), authorization.substr(comma + 4));
  const auto claims = base64url_decode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  ASSERT_TRUE(claims);
  EXPECT_EQ(std::string(claims->begin(), claims->end()),
            R"({"aud":"https://fcm.googleapis.com","exp":44200,"sub":"mailto:notices@localhost"})");
  // The body is the aes128gcm record for the subscription's key.
  constexpr std::string_view payload = R"({"id":"chat:s1:5","title":"a chat","body":"May I?","tag":"chat:s1"})";
  EXPECT_EQ(request.body.size(), 86U + 17U + payload.size());
  EXPECT_EQ(request.body.substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5));
}

TEST(WebPushSend, SubjectIsTheDevicesHttpsOrigin) {
  Fixture f;
  const std::pair<std::string, std::string> cases[] = {{"https://", "https://"},
                                                       {"https://page.example", "https://page.example"},
                                                       {"", std::string(kVapidContact)},
                                                       {"http://page.example", std::string(kVapidContact)}};
  for (const auto& [origin, subject] : cases) {
    ASSERT_EQ(web_push_send(f.sender, device("https://fcm.googleapis.com/fcm/send/abc", origin), message("a", false),
                            0, {})
                  .kind,
              WebOutcome::Kind::delivered);
    const auto request = f.push.requests().back();
    EXPECT_EQ(request.header("Urgency"), "normal");
    const std::string authorization = request.header("Authorization").value_or("");
    const std::string token = authorization.substr(8, authorization.find(", k=") - 8);
    const auto claims = base64url_decode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
    ASSERT_TRUE(claims);
    EXPECT_NE(std::string(claims->begin(), claims->end()).find("\"sub\":\"" + subject + "\""), std::string::npos)
        << origin;
  }
}

TEST(WebPushSend, AnswersBecomeOutcomes) {
  Fixture f;
  using Kind = WebOutcome::Kind;
  const std::tuple<unsigned, Kind, std::string> cases[] = {
      {201, Kind::delivered, ""},
      {202, Kind::delivered, ""},
      {404, Kind::gone, ""},
      {410, Kind::gone, ""},
      {413, Kind::failed, "the push service answered 413 Payload Too Large"},
      {429, Kind::retry, "the push service answered 429 Too Many Requests"},
      {503, Kind::retry, "the push service answered 503 Service Unavailable"},
      {599, Kind::retry, "the push service answered 599 <unknown status code>"},
  };
  for (const auto& [status, kind, text] : cases) {
    f.push.answer(status, "ignored");
    const auto out = web_push_send(f.sender, device("https://fcm.googleapis.com/fcm/send/abc"), message(), 0, {});
    EXPECT_EQ(out, (WebOutcome{kind, text})) << status;
  }
}

TEST(WebPushSend, FailuresBeforeTheRequestSendNothing) {
  Fixture f;
  std::optional<P256Key> none;
  const WebPushSender keyless{&none, f.sender.client};
  EXPECT_EQ(web_push_send(keyless, device("https://fcm.googleapis.com/fcm/send/abc"), message(), 0, {}),
            (WebOutcome{WebOutcome::Kind::failed, "no push key"}));
  for (const std::string endpoint : {"http://fcm.googleapis.com/fcm/send/abc", "https://push.example/fcm/send/abc"}) {
    EXPECT_EQ(web_push_send(f.sender, device(endpoint), message(), 0, {}),
              (WebOutcome{WebOutcome::Kind::failed, "not a known push service"}));
  }
  PushMessage large = message();
  large.body = std::string(3'993, 'x');
  EXPECT_EQ(web_push_send(f.sender, device("https://fcm.googleapis.com/fcm/send/abc"), large, 0, {}),
            (WebOutcome{WebOutcome::Kind::failed, "a notification is too long"}));
  Device padded = device("https://fcm.googleapis.com/fcm/send/abc");
  padded.p256dh += "=";
  EXPECT_EQ(web_push_send(f.sender, padded, message(), 0, {}).kind, WebOutcome::Kind::failed);
  EXPECT_TRUE(f.push.requests().empty());
}

TEST(WebPushSend, ARefusedConnectionIsRetriedLater) {
  qiv::testing::ClosedPort closed;
  std::optional<P256Key> key = P256Key::generate().value();
  WebPushSender sender{&key, push_service_client()};
  sender.client.options.connect_to.push_back("fcm.googleapis.com:443:127.0.0.1:" + std::to_string(closed.port()));
  testing::admit_loopback_as(sender.client, "fcm.googleapis.com");
  const auto out = web_push_send(sender, device("https://fcm.googleapis.com/fcm/send/abc"), message(), 0, {});
  EXPECT_EQ(out.kind, WebOutcome::Kind::retry);
  EXPECT_FALSE(out.text.empty());
  EXPECT_EQ(out.text.find("/fcm/send"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace qiv::ui

/*
 * Pins the signing functions to fixed outputs, then feeds them requests and preview replies that
 * each differ from an accepted one in one respect. Most request cases go through Request, which
 * signs its own fields, so a refusal comes from the rule under test and not from a stale MAC. The
 * flipped-byte test does the reverse and puts the original MAC on changed texts. The last two
 * tests cover the preview exchange: making and checking a reply, and reading its JSON strictly.
 * The tests share only constants, so they can run in any order.
 */
#include "qiv/ui/webhooks/signing.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qiv::ui {
namespace {

// The credential is the bytes 0 to 31 in base64url; the golden signatures
// below were made with python3 (hmac, base64.urlsafe_b64encode(...)
// .rstrip(b"=")) and with `openssl mac -digest SHA256 -macopt
// key:<credential> HMAC`, which agree.
const WebhookSigningContext kCx{"wh-test", "hc-test", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"};
// This is the same instant as Request::stamp; change both together, or the cases that use the
// default clock leave the accepted window.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::string_view kBody = R"({"inputs":{"note":{"kind":"text","value":"hi"}}})";

using Pair = std::pair<std::string, std::string>;

// A request whose headers say what the case wants and whose MAC is made over
// exactly those texts, so that only the rule under test can refuse it.
struct Request {
  std::string connection = "hc-test";
  std::string mode = "deliver";
  std::string stamp = "1700000000000";
  std::string event = "order.paid";
  std::string body{kBody};
  std::string prefix = "v1=";
  std::optional<std::string> signature;  // none: the right one
  // Its ids and credential go into the MAC, while the connection field above goes only into the
  // header. A case can therefore make the two disagree.
  WebhookSigningContext signer = kCx;

  WebhookHeaderMap headers() const {
    const WebhookMode m = mode == "preview" ? WebhookMode::preview : WebhookMode::deliver;
    std::string text = webhook_signed_text(signer, m, stamp, event, body);
    // The mode line as written in the header, even when it is no mode word.
    const std::string word(webhook_mode_word(m));
    // The search includes both line feeds so that only the whole mode line matches, and the + 1
    // keeps the first of them. With mode "PREVIEW", m is deliver, so the line "deliver" becomes
    // "PREVIEW" and the MAC is right for the odd word.
    text.replace(text.find("\n" + word + "\n") + 1, word.size(), mode);
    return {{"x-qiv-connection", connection},
            {"x-qiv-mode", mode},
            {"x-qiv-timestamp", stamp},
            {"x-qiv-event", event},
            {"x-qiv-signature", prefix + signature.value_or(webhook_mac(signer.credential, text))}};
  }
};

TEST(WebhookSigning, GoldenSignaturesOfADeliveryAnEmptyBodyAndAPreviewReply) {
  const auto headers = webhook_sign_request(kCx, WebhookMode::deliver, kNow, "order.paid", kBody);
  EXPECT_EQ(headers, (std::vector<Pair>{{"x-qiv-connection", "hc-test"},
                                        {"x-qiv-mode", "deliver"},
                                        {"x-qiv-timestamp", "1700000000000"},
                                        {"x-qiv-event", "order.paid"},
                                        {"x-qiv-signature", "v1=ztVeaj_P1PMmzdMixEgR0u7z6YSXsVYJmG05TfC-1bs"}}));
  // With an empty body the text still ends in the line feed after the event name, and nothing
  // follows it.
  EXPECT_EQ(webhook_signed_text(kCx, WebhookMode::deliver, "1700000000000", "ping", ""),
            "qiv-webhook-v1\nwh-test\nhc-test\ndeliver\n1700000000000\nping\n");
  // Index 4 is the signature, the last of the five headers in their fixed order.
  EXPECT_EQ(webhook_sign_request(kCx, WebhookMode::deliver, kNow, "ping", "")[4].second,
            "v1=W73vZLgVcaJanpScOV1ivEgojaIWCx1LHP7j6ySLZQk");

  auto reply = webhook_preview_reply(kCx, "c0ffee", "c0ffee");
  ASSERT_TRUE(reply);
  EXPECT_EQ(webhook_preview_response_text(kCx, "c0ffee", "c0ffee"),
            "qiv-webhook-preview-response-v1\nwh-test\nhc-test\nc0ffee\nc0ffee\n");
  // A reply's signature has no "v1=" in front, unlike the request header.
  EXPECT_EQ(reply->signature, "ypsYbf3nj-jeaR1fT-d3ku4ml5d8AgwJ57rJwxKle8E");
  EXPECT_EQ(webhook_challenge_reply_write(*reply),
            R"({"endpoint":"wh-test","connection":"hc-test","challenge":"c0ffee","signature":"ypsYbf3nj-jeaR1fT-d3ku4ml5d8AgwJ57rJwxKle8E"})");
  EXPECT_TRUE(webhook_check_preview_reply(kCx, "c0ffee", "c0ffee", *reply));

  // The map sorts the headers by name, so this also shows that checking does not depend on the
  // order in which they were sent.
  WebhookHeaderMap kept(headers.begin(), headers.end());
  auto verified = webhook_verify_request(kCx, kept, kBody, WebhookMode::deliver, kNow);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->event, "order.paid");
  EXPECT_EQ(verified->timestamp, kNow);
}

TEST(WebhookSigning, OneTableOfRefusals) {
  // Dropping the first 3 characters removes "v1=" and leaves the 43 that the signature cases below
  // alter.
  const std::string mac = Request{}.headers().at("x-qiv-signature").substr(3);
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    // A case that gives neither value is checked at kNow and must be refused.
    std::uint64_t now = kNow;
    bool passes = false;
  };
  // Limits come in pairs, the last accepted value and the first refused: 65,536 and 65,537 bytes,
  // 300,000 and 300,001 ms on either side. The malformed timestamps get a clock close to the
  // number they resemble, so the time window cannot be what refuses them: "+1" and "01" are
  // checked at 1, and 2^64 at 2^64 - 1, where a reader that clamped the overflow would accept it.
  const Case cases[] = {
      {"as signed", [](Request&) {}, kNow, true},
      {"65,536 bytes", [](Request& r) { r.body = std::string(65'536, 'x'); }, kNow, true},
      {"65,537 bytes", [](Request& r) { r.body = std::string(65'537, 'x'); }},
      {"300,000 ms early", [](Request&) {}, kNow + 300'000, true},
      {"300,000 ms late", [](Request&) {}, kNow - 300'000, true},
      {"300,001 ms early", [](Request&) {}, kNow + 300'001},
      {"300,001 ms late", [](Request&) {}, kNow - 300'001},
      {"timestamp 0", [](Request& r) { r.stamp = "0"; }, 5, true},
      {"timestamp +1", [](Request& r) { r.stamp = "+1"; }, 1},
      {"timestamp 01", [](Request& r) { r.stamp = "01"; }, 1},
      {"timestamp with a blank", [](Request& r) { r.stamp = "1 "; }, 1},
      {"timestamp 2^64", [](Request& r) { r.stamp = "18446744073709551616"; }, 18446744073709551615ull},
      {"44 characters", [&](Request& r) { r.signature = mac + "A"; }},
      {"padded", [&](Request& r) { r.signature = mac + "="; }},
      {"standard alphabet",
       [&](Request& r) {
         std::string s = mac;
         for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
         // If the MAC held neither "-" nor "_", the swap would change nothing, so the first
         // character is then forced to "+" to keep the case meaningful.
         r.signature = s == mac ? "+" + mac.substr(1) : s;
       }},
      {"non-canonical last bits",
       [&](Request& r) {
         std::string s = mac;
         s.back() = s.back() == 'A' ? 'B' : 'A';
         r.signature = s;
       }},
      {"V1=", [](Request& r) { r.prefix = "V1="; }},
      {"mode PREVIEW", [](Request& r) { r.mode = "PREVIEW"; }},
      {"mode with a blank", [](Request& r) { r.mode = "deliver "; }},
      {"event with /", [](Request& r) { r.event = "order/paid"; }},
      {"event with a blank", [](Request& r) { r.event = "order paid"; }},
      {"event with . and :", [](Request& r) { r.event = "order.paid:1"; }, kNow, true},
      {"129-character event", [](Request& r) { r.event = std::string(129, 'e'); }},
      {"another connection", [](Request& r) { r.connection = "hc-other"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    c.edit(r);
    auto verified = webhook_verify_request(kCx, r.headers(), r.body, WebhookMode::deliver, c.now);
    EXPECT_EQ(verified.has_value(), c.passes);
    if (!verified) {
      // The same text is expected for each refusal, whatever rule caused it.
      EXPECT_EQ(verified.error(), kWebhookNotVerified);
    }
  }
  // A delivery is not a preview, nor the other way round.
  Request r;
  // The headers and MAC are right for a delivery, so only the mode the receiver expects can refuse
  // this.
  EXPECT_FALSE(webhook_verify_request(kCx, r.headers(), r.body, WebhookMode::preview, kNow));
  // A missing header of any of the five.
  for (const char* name : {"x-qiv-connection", "x-qiv-mode", "x-qiv-timestamp", "x-qiv-event", "x-qiv-signature"}) {
    // A new map for each name, since erase would otherwise leave the earlier headers missing too.
    auto headers = r.headers();
    headers.erase(name);
    EXPECT_FALSE(webhook_verify_request(kCx, headers, r.body, WebhookMode::deliver, kNow)) << name;
  }
}

TEST(WebhookSigning, OneFlippedByteOfAnySignedPartFailsTheMac) {
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    bool signer_changed = false;  // the sender signed with other ids
  };
  // Each edit leaves its text well formed, so the format rules still pass: event "order.paid"
  // becomes "nrder.paid", the timestamp moves by 1 ms, and "hc-tesu" differs from "hc-test" in one
  // bit.
  const Case cases[] = {
      {"body", [](Request& r) { r.body[3] ^= 1; }},
      {"event", [](Request& r) { r.event[0] ^= 1; }},
      {"timestamp", [](Request& r) { r.stamp.back() = r.stamp.back() == '0' ? '1' : '0'; }},
      {"mode", [](Request& r) { r.mode = "preview"; }},
      {"connection", [](Request& r) { r.signer.connection = "hc-tesu"; }, true},
      {"endpoint", [](Request& r) { r.signer.endpoint = "wh-tesu"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request original;
    Request changed = original;
    c.edit(changed);
    auto headers = changed.headers();
    // The texts changed after signing keep the original MAC; a sender that
    // signed with other ids keeps its own, under the expected header.
    if (!c.signer_changed) headers["x-qiv-signature"] = original.headers().at("x-qiv-signature");
    headers["x-qiv-connection"] = "hc-test";
    // The receiver expects the changed mode, so comparing modes passes and the MAC has to catch
    // the change.
    const WebhookMode mode = changed.mode == "preview" ? WebhookMode::preview : WebhookMode::deliver;
    EXPECT_FALSE(webhook_verify_request(kCx, headers, changed.body, mode, kNow + 1));
  }
}

TEST(WebhookSigning, APreviewReplyChecksOnlyAsMade) {
  auto reply = *webhook_preview_reply(kCx, "c0ffee", "c0ffee");
  EXPECT_TRUE(webhook_check_preview_reply(kCx, "c0ffee", "c0ffee", reply));
  auto prefixed = reply;
  prefixed.signature = "v1=" + reply.signature;
  EXPECT_FALSE(webhook_check_preview_reply(kCx, "c0ffee", "c0ffee", prefixed));
  // Another challenge, correctly signed for itself, is not the one sent.
  auto other = *webhook_preview_reply(kCx, "c0ffee", "beef");
  EXPECT_FALSE(webhook_check_preview_reply(kCx, "c0ffee", "c0ffee", other));
  // A reply has no field for the event, so only its signature can show that it answers another
  // one.
  EXPECT_FALSE(webhook_check_preview_reply(kCx, "c0fee", "c0ffee", reply));
  EXPECT_FALSE(webhook_check_preview_reply({"wh-test", "hc-test", "another secret"}, "c0ffee", "c0ffee", reply));
  // The blanks break the token rule. The empty event below is refused with the same error,
  // although its challenge is good.
  EXPECT_EQ(webhook_preview_reply(kCx, "c0ffee", "not a token").error(), kWebhookChallengeInvalid);
  EXPECT_EQ(webhook_preview_reply(kCx, "", "c0ffee").error(), kWebhookChallengeInvalid);
}

TEST(WebhookSigning, ChallengeFormsAreStrict) {
  EXPECT_EQ(webhook_challenge_read(R"( {"challenge":"abc"} )").value(), "abc");
  // In turn: an extra key, a repeated key, a missing key, a value that is no string, an array, and
  // text after the object.
  for (std::string_view bad : {R"({"challenge":"a","x":1})", R"({"challenge":"a","challenge":"b"})", R"({})",
                               R"({"challenge":5})", R"([])", R"({"challenge":"a"} x)"}) {
    EXPECT_FALSE(webhook_challenge_read(bad)) << bad;
  }
  const std::string good = webhook_challenge_reply_write(*webhook_preview_reply(kCx, "c0ffee", "c0ffee"));
  EXPECT_TRUE(webhook_challenge_reply_read(good));
  std::string fifth = good;
  // Inserting at size - 1 puts the fifth key before the closing brace, so the JSON stays well
  // formed and only the extra key can be refused.
  fifth.insert(fifth.size() - 1, R"(,"extra":"x")");
  EXPECT_FALSE(webhook_challenge_reply_read(fifth));
}

}  // namespace
}  // namespace qiv::ui

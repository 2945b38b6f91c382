// A phone's native-push registration over the device interface: a host
// whose Notifier has the relay settings, served with an account pairing
// setup, and a device paired with a code of the access file.
#include <gtest/gtest.h>

#include <ctime>

#include "qiv/core/timestamp.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/devices/client/native_push.hpp"
#include "qiv/ui/notify/push_test_support.hpp"
#include "qiv/ui/serve/device_routes.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::status_of;

// The relay settings, the account pairing setup and the registration body all carry this one
// route, so the phone registers for the same route the host serves.
constexpr std::string_view kPushRoutesRoute = "0b5c7a2e-3f1d-4c8e-9a6b-2d4e6f8a0c1e";
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Compares by the three digits alone, without the reason text. An empty status gives an empty
// string here, so the check fails rather than throwing.
std::string code_of(const std::string& answer) { return status_of(answer).substr(0, 3); }

// Unix seconds as RFC 3339 text in UTC.
std::string utc(std::uint64_t seconds) {
  // The cast comes before the multiplication, so the nanoseconds are computed as a signed 64-bit
  // value, which holds dates up to the year 2262.
  return format_rfc3339(Timestamp::from_unix_nanos(static_cast<std::int64_t>(seconds) * 1'000'000'000)).value();
}

// Each test calls start() first: it opens the host, then creates the access file object and the
// server that pair_device() and request() rely on. The test and the running host share `access`
// and `secrets`, so a test can issue pairing codes directly and look at what a route stored.
class PushRoutesTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  // Null until start() sets it.
  std::shared_ptr<AccessFile> access;
  std::shared_ptr<testing::TableSecrets> secrets = std::make_shared<testing::TableSecrets>();
  // Read once per test, in seconds, so the relay's end, the registration's expiry and the expected
  // answers are all counted from the same moment.
  std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));

  void start(bool setup) {
    HostOptions options;
    // The relay settings are given whether or not `setup` is set, so the two kinds of host differ
    // only in the account pairing. They run for a day, well past the one hour a registration asks
    // for.
    options.push.make = [this](Host& h) {
      return std::make_shared<Notifier>(Notifier::Parts{
          .store = h.store_handle(),
          .relay = NativePushRelay{.origin = "https://relay.test", .route = std::string(kPushRoutesRoute), .until = now + 86'400},
          .secrets = secrets,
          .clock = nullptr});
    };
    open(std::move(options));
    access = std::make_shared<AccessFile>(dir / "home" / "access.json");
    std::optional<HostedPairing> pairing;
    if (setup) pairing = HostedPairing{.route_id = std::string(kPushRoutesRoute), .owner_subject = "account|owner-1", .verifier = nullptr};
    auto started = HttpServer::start("127.0.0.1:0", HttpServer::Inputs{.host = host,
                                                                        .page = page,
                                                                        .mode = AccessMode::with_store(access),
                                                                        .entry_url = std::nullopt,
                                                                        .timings = {},
                                                                        .account_pairing = std::move(pairing)});
    ASSERT_TRUE(started) << started.error();
    server = *started;
  }
  // Each call issues its own code, so two calls give two separate devices. The body is a JSON
  // array: code, device name and nonce, by position. The returned credential is what request()
  // takes as `bearer`.
  std::string pair_device(const std::string& name) {
    const std::string code =
        access->create_pairing_code(name, 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
    const std::string paired = request("POST", "/client/v1/pair", {}, "[\"" + code + "\",\"Pixel\",\"nonce\"]");
    return parse_json(body_of(paired)).value()["credential"];
  }
  // With an empty `bearer` no Authorization header is sent, as in pairing, where the device has no
  // credential yet.
  std::string request(const std::string& method, const std::string& path, const std::string& bearer = {},
                      const std::string& body = {}) {
    const std::string auth = bearer.empty() ? std::string() : "Authorization: Bearer " + bearer + "\r\n";
    return exchange(method + " " + path + " HTTP/1.1\r\n" + host_line() + auth +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The default capability is 43 characters long; the tests show that 42 and 44 are refused.
  std::string registration(std::string capability = std::string(43, 'A')) const {
    return Json{{"registrationId", kId},
                {"runtimeRouteId", kPushRoutesRoute},
                {"expiresAt", utc(now + 3600)},
                {"sendCapability", capability}}
        .dump();
  }
  // Compared with the whole body as text, so an additional field in the answer would fail the test
  // too.
  static std::string refusal(std::string_view display) {
    return Json{{"code", "invalid_push"}, {"display", display}}.dump();
  }
};

// The device is paired and its registration body is well formed, so the 401 comes from the absent
// setup and not from a bad credential or body.
TEST_F(PushRoutesTest, WithoutAnAccountPairingSetupEveryPushRouteIsSignedOut) {
  start(false);
  const std::string device = pair_device("Phone");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/client/v1/push"},
           {"DELETE", "/client/v1/push"},
           {"POST", "/client/v1/push/presence"},
           {"GET", "/client/v1/push/resolve/" + std::string(64, 'f')}}) {
    const std::string answer = request(method, path, device, registration());
    EXPECT_EQ(code_of(answer), "401") << method << " " << path;
    EXPECT_EQ(parse_json(body_of(answer)).value()["display"], "This device is no longer connected.") << path;
  }
  EXPECT_TRUE(secrets->items.empty());
}

// The steps build on each other: refused registrations, the accepted one, presence, resolving,
// then removal. The tablet is a paired device as well, so its refusals show that a registration
// belongs to the device that made it.
TEST_F(PushRoutesTest, APairedPhoneRegistersReportsPresenceResolvesAndRemoves) {
  start(true);
  const std::string phone = pair_device("Phone");
  const std::string other = pair_device("Tablet");

  // Every refusal, an unreadable body among them, is the route's one 400.
  Json missing = parse_json(registration()).value();
  missing.erase("sendCapability");
  for (const std::string& body : {missing.dump(), registration(std::string(42, 'A')), registration(std::string(44, 'A')),
                                  std::string("{")}) {
    const std::string answer = request("PUT", "/client/v1/push", phone, body);
    EXPECT_EQ(code_of(answer), "400") << body;
    EXPECT_EQ(body_of(answer), refusal("Could not enable notifications.")) << body;
  }
  // Checked before the valid registration, since afterwards an entry is expected.
  EXPECT_TRUE(secrets->items.empty());

  const std::string added = request("PUT", "/client/v1/push", phone, registration());
  ASSERT_EQ(code_of(added), "200") << added;
  EXPECT_EQ(body_of(added), R"({"registrationId":")" + std::string(kId) + R"(","runtimeRouteId":")" +
                                std::string(kPushRoutesRoute) + R"(","expiresAt":")" + utc(now + 3600) + R"("})");
  // The capability is kept under a key made from the registration id, and the answer above doesn't
  // repeat it.
  EXPECT_EQ(secrets->items.at("native-push/" + std::string(kId) + "/send"), std::string(43, 'A'));
  EXPECT_EQ(code_of(request("PUT", "/client/v1/push", other, registration())), "400");

  const std::string presence = Json{{"registrationId", kId}, {"inForeground", true}}.dump();
  EXPECT_EQ(code_of(request("POST", "/client/v1/push/presence", phone, presence)), "204");
  // The time is passed in milliseconds: a `now` of 1700000000 becomes 1700000000001.
  EXPECT_TRUE(host->notifier()->natively_held(kId, now * 1000 + 1));
  const std::string foreign = request("POST", "/client/v1/push/presence", other, presence);
  EXPECT_EQ(code_of(foreign), "400");
  EXPECT_EQ(body_of(foreign), refusal("Could not update notification state."));

  const std::string locator(64, 'f');
  const std::string resolve = "/client/v1/push/resolve/" + locator;
  // Nothing has been delivered under this locator yet, and the answer is still "resolved" rather
  // than an error. With 63 characters instead of 64 it is a 400.
  EXPECT_EQ(body_of(request("GET", resolve, phone)), R"({"attentionId":")" + locator + R"(","state":"resolved"})");
  const std::string short_one = request("GET", "/client/v1/push/resolve/" + std::string(63, 'f'), phone);
  EXPECT_EQ(code_of(short_one), "400");
  EXPECT_EQ(body_of(short_one), refusal("This notification is no longer available."));
  // A delivered notice whose chat and item are gone resolves to nothing.
  const Delivery delivery{.registration = std::string(kId),
                          .owner = device_key_of(phone),
                          .notice_id = "notice-1",
                          .chat_id = "no-such-chat",
                          .body = {.request_id = "d1", .attention_id = locator, .collapse_id = "c", .expiry = now + 60,
                                   .kind = "completed"},
                          .state = "accepted"};
  // Written straight into the store, so no relay has to send anything. The answer below is the
  // same as without a record, so this assertion is what shows that the second lookup ran with one
  // present.
  ASSERT_TRUE(store::store_record_put(host->store(), kDeliveryKind, "d1", "", rec::write_value(delivery)));
  EXPECT_EQ(body_of(request("GET", resolve, phone)), R"({"attentionId":")" + locator + R"(","state":"resolved"})");

  const std::string remove = Json{{"registrationId", kId}}.dump();
  // Tried while the registration still exists, so the refusal is about who owns it.
  EXPECT_EQ(code_of(request("DELETE", "/client/v1/push", other, remove)), "400");
  EXPECT_EQ(code_of(request("DELETE", "/client/v1/push", phone, remove)), "204");
  // Removing a registration that is already gone succeeds again, so a phone can repeat the call.
  EXPECT_EQ(code_of(request("DELETE", "/client/v1/push", phone, remove)), "204");
  EXPECT_TRUE(secrets->items.empty());
  // The same instant gave true above, so the change comes from the removal and not from time
  // passing.
  EXPECT_FALSE(host->notifier()->natively_held(kId, now * 1000 + 1));
}

}  // namespace
}  // namespace qiv::ui

/*
 * Runs the registration, presence and lookup functions against a store in a temporary directory,
 * with a clock moved by hand and a secrets table that can be inspected or told to refuse. Each
 * test starts from a fresh fixture whose relay ends one day after the clock's start. Requests
 * begin valid and are then changed, and results are checked both in the answers and in what the
 * store and secrets hold afterwards. Advancing the clock by 86,400 seconds is how the tests reach
 * the end of the relay and of registrations.
 */
#include "qiv/ui/devices/client/native_push.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "qiv/core/timestamp.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/notify/push_test_support.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Exactly the length registration accepts; the refusal cases shorten it, lengthen it or swap one
// character.
const std::string kCapability(43, 'A');
const std::string kPhone(64, 'a');
const std::string kOther(64, 'b');

// Unix seconds as RFC 3339 text in UTC.
std::string utc(std::uint64_t seconds) {
  // The cast makes the multiplication signed 64-bit, as nanoseconds need. A time that cannot be
  // formatted throws from value() and fails the test.
  return format_rfc3339(Timestamp::from_unix_nanos(static_cast<std::int64_t>(seconds) * 1'000'000'000)).value();
}

// Members are initialised in the order declared, and later ones use earlier ones: the store needs
// the directory, the end time needs the clock, and the notifier needs them all. Destruction runs
// in reverse, so the directory goes last.
class NativePushTest : public ::testing::Test {
 protected:
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir.path() / "store").value();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<testing::TableSecrets> secrets = std::make_shared<testing::TableSecrets>();
  // Read once at the start; it does not follow later advances of the clock.
  std::uint64_t now = clock->unix_ms() / 1000;
  std::uint64_t until = now + 86'400;
  std::shared_ptr<Notifier> notifier = make(NativePushRelay{.origin = "https://relay.test", .route = "route-1", .until = until});

  // Each notifier made here shares the fixture's store, secrets and clock, so a second one differs
  // only in its relay. Passing nullopt gives one without a relay.
  std::shared_ptr<Notifier> make(std::optional<NativePushRelay> relay) {
    return std::make_shared<Notifier>(
        Notifier::Parts{.store = store, .relay = std::move(relay), .secrets = secrets, .clock = clock});
  }

  // Valid in every field, with the expiry set to the relay's end, the latest value registration
  // accepts.
  NativePushRegistrationRequest request(std::string id = std::string(kId)) const {
    return {.registration_id = std::move(id),
            .runtime_route_id = "route-1",
            .expires_at = utc(until),
            .send_capability = kCapability};
  }

  std::expected<NativePushRegistrationAnswer, std::string> add(const NativePushRegistrationRequest& r,
                                                               const std::string& device = kPhone,
                                                               std::string_view route = "route-1") {
    return native_push_register(*notifier, device, route, r);
  }

  // Reads the store directly rather than through the functions under test. No record gives
  // nullopt, while a store error or an unreadable record throws.
  std::optional<Registration> stored(std::string_view id) const {
    auto value = store::store_record_get(*store, kRegistrationKind, id).value();
    if (!value) return std::nullopt;
    return rec::read<Registration>(*value).value();
  }
};

TEST_F(NativePushTest, RegisterRefusesByItsRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(NativePushRegistrationRequest&)> change;
    std::string_view route;
    std::string error;
  };
  // Cases rely on the order of the checks. "route before id" breaks both fields, so its expected
  // text shows that the route is compared first.
  const std::vector<Case> cases = {
      {"another runtime route", {}, "route-2", "notifications are not enabled here"},
      {"route before id",
       [](auto& r) {
         r.runtime_route_id = "route-2";
         r.registration_id = "x";
       },
       "route-1", "notification route does not match"},
      {"not a uuid", [](auto& r) { r.registration_id = "0f8fad5b"; }, "route-1", "invalid notification registration"},
      {"42 characters", [](auto& r) { r.send_capability.pop_back(); }, "route-1", "invalid notification capability"},
      {"44 characters", [](auto& r) { r.send_capability += "A"; }, "route-1", "invalid notification capability"},
      {"a plus", [](auto& r) { r.send_capability[3] = '+'; }, "route-1", "invalid notification capability"},
      {"an equals sign", [](auto& r) { r.send_capability[42] = '='; }, "route-1", "invalid notification capability"},
      {"after until", [this](auto& r) { r.expires_at = utc(until + 1); }, "route-1", "invalid notification expiry"},
      {"at this second", [this](auto& r) { r.expires_at = utc(now); }, "route-1", "invalid notification expiry"},
      {"not a time", [](auto& r) { r.expires_at = "tomorrow"; }, "route-1", "invalid notification expiry"},
      {"before 1970", [](auto& r) { r.expires_at = "1969-12-31T23:59:59Z"; }, "route-1", "invalid notification expiry"},
  };
  for (const auto& c : cases) {
    // A fresh valid request for each case keeps one case's change out of the next.
    auto r = request();
    // The first case changes only the route argument and leaves the function empty; calling an
    // empty std::function would throw.
    if (c.change) c.change(r);
    auto answer = add(r, kPhone, c.route);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  // All refusals come before either write, so neither the store nor the secrets may hold anything
  // after the loop.
  EXPECT_FALSE(stored(kId));
  EXPECT_TRUE(secrets->items.empty());

  auto off = make(std::nullopt);
  EXPECT_EQ(native_push_register(*off, kPhone, "route-1", request()).error(), "notifications are not enabled here");
  // Brings the clock exactly to the relay's end, which already counts as over, so even an
  // unchanged request is refused as not enabled.
  clock->advance(std::chrono::seconds(86'400));
  EXPECT_EQ(add(request()).error(), "notifications are not enabled here");
}

TEST_F(NativePushTest, RegisterKeepsTheCapabilityThenTheRecordAndRenewsKeepingAddedMs) {
  auto answer = add(request());
  ASSERT_TRUE(answer) << answer.error();
  // Comparing the whole text pins the key names and their order, and would catch a capability
  // slipping into the answer.
  EXPECT_EQ(rec::write_text(*answer), R"({"registrationId":")" + std::string(kId) +
                                          R"(","runtimeRouteId":"route-1","expiresAt":")" + utc(until) + R"("})");
  const auto first = stored(kId).value();
  EXPECT_EQ(first.owner, kPhone);
  EXPECT_EQ(first.expires, until);
  EXPECT_EQ(first.added_ms, clock->unix_ms());
  EXPECT_EQ(secrets->items.at("native-push/" + std::string(kId) + "/send"), kCapability);

  // Ten phones in all; an eleventh is refused, a renewal of one of the ten not.
  for (int n = 1; n < 10; ++n) {
    // Nine more join kId to make ten. The padding turns n into the last twelve digits of a UUID
    // and into a different 64-character device for each.
    ASSERT_TRUE(add(request(fmt::format("00000000-0000-4000-8000-{:012}", n)), fmt::format("{:064}", n)));
  }
  // This uses kPhone, which already has a registration: the limit counts registration ids, not
  // devices.
  EXPECT_EQ(add(request("00000000-0000-4000-8000-000000000099")).error(), "too many notification devices");
  // Moves time on so that a renewal which reset added_ms would show a different value.
  clock->advance(std::chrono::seconds(10));
  auto renewal = request();
  // A renewal may also bring the expiry forward, here by five seconds.
  renewal.expires_at = utc(until - 5);
  renewal.send_capability = std::string(43, 'B');
  ASSERT_TRUE(add(renewal));
  EXPECT_EQ(stored(kId)->added_ms, first.added_ms);
  EXPECT_EQ(stored(kId)->expires, until - 5);
  EXPECT_EQ(secrets->items.at("native-push/" + std::string(kId) + "/send"), std::string(43, 'B'));

  EXPECT_EQ(add(request(), kOther).error(), "notification registration belongs to another device");
  EXPECT_EQ(native_push_remove(*notifier, kOther, kId).error(), "notification registration belongs to another device");

  ASSERT_TRUE(native_push_remove(*notifier, kPhone, kId));
  EXPECT_FALSE(stored(kId));
  EXPECT_FALSE(secrets->items.contains("native-push/" + std::string(kId) + "/send"));
  // A capability that cannot be saved leaves no record that could not send.
  secrets->refuse = true;
  // The removal above left nine registrations, so this request gets past the limit and reaches the
  // failing save.
  EXPECT_EQ(add(request()).error(), "could not save notification capability");
  EXPECT_FALSE(stored(kId));
  secrets->refuse = false;
  // No record exists at this point, so this shows that removing an absent id succeeds.
  EXPECT_TRUE(native_push_remove(*notifier, kPhone, kId));
}

TEST_F(NativePushTest, PresenceHoldsFor45SecondsOnlyForTheOwnersLiveRegistration) {
  ASSERT_TRUE(add(request()));
  // Asks with the clock's current time at each call, so advancing the clock is enough to see a
  // hold run out.
  const auto present = [&] { return notifier->natively_held(kId, clock->unix_ms()); };
  EXPECT_EQ(native_push_presence(*notifier, kOther, {std::string(kId), true}).error(),
            "notification registration is unavailable");
  // Presence does not check the id's form; text that is not a UUID simply finds no record.
  EXPECT_EQ(native_push_presence(*notifier, kPhone, {"unknown", true}).error(),
            "notification registration is unavailable");
  ASSERT_TRUE(native_push_presence(*notifier, kPhone, {std::string(kId), true}));
  // The hold lasts through 44,999 ms and is over at exactly 45,000 ms.
  clock->advance(std::chrono::milliseconds(44'999));
  EXPECT_TRUE(present());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(present());
  // Starts a new hold and drops it with no time passing, so the release must come from the
  // background report and not from the clock.
  ASSERT_TRUE(native_push_presence(*notifier, kPhone, {std::string(kId), true}));
  ASSERT_TRUE(native_push_presence(*notifier, kPhone, {std::string(kId), false}));
  EXPECT_FALSE(present());
  clock->advance(std::chrono::seconds(86'400));
  EXPECT_EQ(native_push_presence(*notifier, kPhone, {std::string(kId), true}).error(),
            "notification registration is unavailable");
}

TEST_F(NativePushTest, FindingADeliveryByItsLocator) {
  ASSERT_TRUE(add(request()));
  const std::string locator(64, 'f');
  // Written straight to the store, so the lookup is tested without sending anything. Its owner and
  // registration must match the phone added above for the lookup to succeed.
  const Delivery delivery{.registration = std::string(kId),
                          .owner = kPhone,
                          .notice_id = "notice-1",
                          .chat_id = "chat-1",
                          .body = {.request_id = "d1", .attention_id = locator, .collapse_id = "c", .expiry = until, .kind = "completed"},
                          .state = "accepted"};
  ASSERT_TRUE(store::store_record_put(*store, kDeliveryKind, "d1", "", rec::write_value(delivery)));
  EXPECT_EQ(native_push_delivery_find(*notifier, kPhone, std::string(63, 'f')).error(), "invalid notification locator");
  // The right length with one character that is not allowed, so the length test alone would not
  // refuse it.
  EXPECT_EQ(native_push_delivery_find(*notifier, kPhone, std::string(63, 'f') + "+").error(),
            "invalid notification locator");
  auto found = native_push_delivery_find(*notifier, kPhone, locator).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->notice_id, "notice-1");
  EXPECT_EQ(found->chat_id, "chat-1");
  // Another device with the right locator gets an empty result, the same as for a locator that
  // matches nothing.
  EXPECT_FALSE(native_push_delivery_find(*notifier, kOther, locator).value());
  EXPECT_FALSE(native_push_delivery_find(*notifier, kPhone, std::string(64, 'e')).value());
  // The delivery stays in the store; it is the registration behind it that has now lapsed.
  clock->advance(std::chrono::seconds(86'400));
  EXPECT_FALSE(native_push_delivery_find(*notifier, kPhone, locator).value());
  // A delivery that does not read fails every look until it goes.
  ASSERT_TRUE(store::store_record_put(*store, kDeliveryKind, "d2", "", Json{{"owner", 5}}));
  // Without value(), this checks for an error rather than an empty result. The first delivery
  // cannot end the search early because its registration has lapsed, so the unreadable one is
  // reached wherever it is listed.
  EXPECT_FALSE(native_push_delivery_find(*notifier, kPhone, locator));
}

}  // namespace
}  // namespace qiv::ui

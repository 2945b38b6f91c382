/*
 * Runs adding, removing, signing out and listing against a real store in a temporary directory,
 * calling the functions directly rather than through their `_call` wrappers. A manual clock lets
 * the 90-day hold be crossed without waiting. The Notifier starts without access tokens, and the
 * last test sets them midway to see both sides.
 */
#include "qiv/ui/devices/client/push_devices.hpp"

#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kEndpoint = "https://fcm.googleapis.com/fcm/send/abc";
constexpr std::uint64_t kDayMs = 86'400'000;

Json subscription(std::string_view endpoint, std::string auth = "secret") {
  return Json{{"endpoint", endpoint}, {"keys", Json{{"p256dh", "key"}, {"auth", std::move(auth)}}}};
}

// Member order matters: the store opens inside `dir`, and the Notifier is built from the store and
// the clock, so each must be declared after what it uses.
class PushDevicesTest : public ::testing::Test {
 protected:
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir.path() / "store").value();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Notifier notifier{Notifier::Parts{.store = store, .relay = std::nullopt, .secrets = nullptr, .clock = clock}};

  // The name is padded on purpose, so that the stored "Laptop" proves the trimming.
  std::expected<bool, UiError> add(std::string_view endpoint, bool renew = false, std::string by = "local") {
    return push_device_add(notifier, subscription(endpoint), "  Laptop  ", std::move(by), "", renew);
  }
  std::vector<Device> devices() const {
    return devices_from_values(store::store_record_list(*store, kDeviceKind).value());
  }
};

TEST_F(PushDevicesTest, AddRefusesByItsRulesEndpointFirst) {
  // The first three fail on the endpoint: plain http, an unknown host, no subscription at all. The
  // last two have an accepted endpoint and so reach the key check, one with an empty `auth`, one
  // without `p256dh`.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"endpoint", "http://fcm.googleapis.com/fcm/send/abc"}}, "this browser's push service is not one QIV sends to"},
      {Json{{"endpoint", "https://push.example.com/x"}}, "this browser's push service is not one QIV sends to"},
      {Json(), "this browser's push service is not one QIV sends to"},
      {subscription(kEndpoint, ""), "the subscription has no keys"},
      {Json{{"endpoint", kEndpoint}, {"keys", Json{{"auth", "a"}}}}, "the subscription has no keys"},
  };
  for (const auto& [sub, error] : cases) {
    EXPECT_EQ(push_device_add(notifier, sub, "n", "local", "", false).error(), error) << sub.dump();
  }
  EXPECT_TRUE(devices().empty());
}

TEST_F(PushDevicesTest, TenDevicesAnAddedAgainEndpointKeepsItsTimeAndARemovalHoldsRenewalsOff) {
  ASSERT_TRUE(add(kEndpoint).value());
  const std::uint64_t first = clock->unix_ms();
  // One device above and nine here reach the limit of 10, so the next new endpoint is refused.
  for (int n = 1; n < 10; ++n) ASSERT_TRUE(add(std::string(kEndpoint) + std::to_string(n)).value());
  EXPECT_EQ(add(std::string(kEndpoint) + "x").error(), "10 devices get notifications already; turn one off first");
  // Without this step a re-add that wrongly took a new time would go unnoticed.
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(add(kEndpoint).value());
  const auto again = devices();
  const auto it = std::ranges::find(again, std::string(kEndpoint), &Device::endpoint);
  ASSERT_NE(it, again.end());
  EXPECT_EQ(it->added_ms, first);
  EXPECT_EQ(it->name, "Laptop");
  EXPECT_EQ(it->by, "local");

  EXPECT_TRUE(push_device_remove_endpoint(notifier, kEndpoint));
  // One day short of the hold, so the renewal is turned away and nine devices remain.
  clock->advance(std::chrono::milliseconds(89 * kDayMs));
  EXPECT_FALSE(add(kEndpoint, true).value());  // held off: nothing stored
  EXPECT_EQ(devices().size(), 9U);
  ASSERT_TRUE(add(kEndpoint, false).value());  // turned on again
  EXPECT_EQ(devices().size(), 10U);
  EXPECT_TRUE(push_device_remove(notifier, push_device_id(kEndpoint)));
  // The explicit add cleared the first mark, so the hold runs from the second removal; 91 days is
  // past it.
  clock->advance(std::chrono::milliseconds(91 * kDayMs));
  EXPECT_TRUE(add(kEndpoint, true).value());

  // An unknown id answers false and still leaves its mark.
  EXPECT_FALSE(push_device_remove(notifier, "unknown"));
  EXPECT_TRUE(store::store_record_get(*store, kRemovedKind, "unknown").value());
}

TEST_F(PushDevicesTest, SignedInDevicesAndSigningOut) {
  EXPECT_EQ(devices_signed_in_list(notifier), Json::array());
  EXPECT_EQ(push_device_sign_out(notifier, "laptop › Phone").error(),
            "devices sign in only where the runtime keeps tokens");
  auto access = std::make_shared<AccessFile>(dir.path() / "access.json");
  ASSERT_TRUE(access->create_token("desk"));
  ASSERT_TRUE(access->create_token("laptop › work laptop"));
  ASSERT_TRUE(access->create_token("laptop › Phone"));
  notifier.set_access(access);
  ASSERT_TRUE(add(kEndpoint, false, "laptop › Phone"));
  // A browser added under another name, which the sign-out below must leave alone.
  ASSERT_TRUE(add(std::string(kEndpoint) + "2", false, "local"));
  const Json listed = devices_signed_in_list(notifier);
  // Three tokens exist, but "desk" has no join and is not listed.
  ASSERT_EQ(listed.size(), 2U) << listed;
  EXPECT_EQ(listed[0]["device"], "work laptop");
  EXPECT_EQ(listed[0]["notified"], false);
  EXPECT_EQ(listed[1]["name"], "laptop › Phone");
  EXPECT_EQ(listed[1]["notified"], true);
  EXPECT_TRUE(listed[1]["expires_ms"].is_null());

  EXPECT_EQ(push_device_sign_out(notifier, "desk").error(), "only a device signed in with a code is signed out here");
  EXPECT_TRUE(push_device_sign_out(notifier, "laptop › Phone").value());
  ASSERT_EQ(devices().size(), 1U);
  EXPECT_EQ(devices()[0].by, "local");
  // No mark is left, so this browser may renew once it signs in again.
  EXPECT_FALSE(store::store_record_get(*store, kRemovedKind, push_device_id(kEndpoint)).value());
  // "laptop › work laptop" shares only the first part of the name and keeps its token.
  EXPECT_EQ(devices_signed_in_list(notifier).size(), 1U);
}

}  // namespace
}  // namespace qiv::ui

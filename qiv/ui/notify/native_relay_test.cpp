#include "qiv/ui/notify/native_relay.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/notify/push_test_support.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kRegistration = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kCapability = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kReceipt = R"({"receiptId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","state":"STATE"})";

std::string receipt(std::string_view state) {
  std::string text(kReceipt);
  text.replace(text.find("STATE"), 5, state);
  return text;
}

class NativeRelayTest : public ::testing::Test {
 protected:
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store = store::store_open(dir.path() / "store").value();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<testing::TableSecrets> secrets = std::make_shared<testing::TableSecrets>();
  testing::PushServiceFake relay{"relay.test"};
  std::string owner = std::string(64, 'a');
  std::shared_ptr<AccessFile> access = std::make_shared<AccessFile>(dir.path() / "access.json");
  std::shared_ptr<Notifier> notifier;

  void SetUp() override {
    relay.serve("/v1/mobile-push/deliveries/" + std::string(kRegistration));
    relay.serve("/v1/mobile-push/deliveries/other");
    notifier = make(clock->unix_ms() / 1000 + 86'400);
    live_owner(owner, true);
    register_phone(std::string(kRegistration), "route-1");
    secrets->items["native-push/" + std::string(kRegistration) + "/send"] = kCapability;
  }

  std::shared_ptr<Notifier> make(std::uint64_t until) {
    auto made = std::make_shared<Notifier>(Notifier::Parts{
        .store = store,
        .relay = NativePushRelay{.origin = "https://relay.test", .route = "route-1", .until = until},
        .secrets = secrets,
        .clock = clock});
    made->set_relay_client(relay.client(push_service_client()));
    made->set_access(access);
    return made;
  }

  void live_owner(const std::string& digest, bool live) {
    AccessState state;
    if (live) {
      state.client_tokens.push_back(TokenRecord{.name = "phone",
                                                .created_ms = 1,
                                                .expires_ms = std::nullopt,
                                                .scope = CredentialScope::external_client,
                                                .installation_id = std::nullopt,
                                                .sha256 = digest});
    }
    ASSERT_TRUE(access_file_write(access->path(), state));
  }

  void register_phone(std::string id, std::string route, std::uint64_t added_ms = 0) {
    const Registration registration{.id = id,
                                    .owner = owner,
                                    .route = std::move(route),
                                    .expires_at = "later",
                                    .expires = clock->unix_ms() / 1000 + 86'400,
                                    .added_ms = added_ms};
    ASSERT_TRUE(store::store_record_put(*store, kRegistrationKind, id, "", rec::write_value(registration)));
  }

  void complete(std::string chat, std::uint64_t ago_ms, std::string id = "c1") {
    const Completion completion{
        .id = std::move(id), .chat = std::move(chat), .at_ms = clock->unix_ms() - ago_ms, .kind = "completed"};
    ASSERT_TRUE(store::store_record_put(*store, kCompletionKind, completion.id, "", rec::write_value(completion)));
  }

  std::vector<Delivery> deliveries() const {
    std::vector<Delivery> out;
    const auto listed = store::store_record_list(*store, kDeliveryKind).value();
    for (const Json& value : listed) {
      out.push_back(rec::read<Delivery>(value).value());
    }
    return out;
  }

  std::expected<bool, std::string> pass(std::vector<AttentionItem> items = {}, std::uint64_t wait_ms = 0) {
    return native_push_pass(*notifier, items, wait_ms, {});
  }
};

TEST_F(NativeRelayTest, SendsTheBodyWithTheCapabilityAsBearer) {
  relay.answer(200, receipt("accepted"));
  complete("s1", 1'000);
  ASSERT_EQ(pass(), false);
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/v1/mobile-push/deliveries/" + std::string(kRegistration));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kCapability));
  const std::string request_id = push_digest({"delivery", kRegistration, owner, "c1"});
  const DeliveryBody body{.request_id = request_id,
                          .attention_id = push_digest({"attention", request_id}),
                          .collapse_id = push_digest({"collapse", kRegistration, "s1"}),
                          .expiry = clock->unix_ms() / 1000 + 3'600,
                          .kind = "completed"};
  EXPECT_EQ(requests[0].body, rec::write_text(body));
  const auto stored = deliveries();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].state, "accepted");
  EXPECT_EQ(stored[0].attempts, 1U);
  EXPECT_EQ(stored[0].chat_id, "s1");
  // A definite answer: never again.
  clock->advance(std::chrono::seconds(120));
  ASSERT_TRUE(pass());
  EXPECT_EQ(relay.requests().size(), 1U);
}

TEST_F(NativeRelayTest, ThreeRetriesMakeThreeRequestsSpacedAMinuteAndEndUnknown) {
  relay.answer(200, receipt("retry"));
  complete("s1", 1'000);
  EXPECT_EQ(pass(), true);
  EXPECT_EQ(pass(), true);  // waits for next_attempt
  EXPECT_EQ(relay.requests().size(), 1U);
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(pass(), true);
  ASSERT_EQ(relay.requests().size(), 2U);
  const std::uint64_t second = clock->unix_ms() / 1000;
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(pass(), true);
  EXPECT_EQ(relay.requests().size(), 2U);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(pass(), false);
  ASSERT_EQ(relay.requests().size(), 3U);
  EXPECT_GE(clock->unix_ms() / 1000 - second, 60U);
  clock->advance(std::chrono::seconds(600));
  EXPECT_EQ(pass(), false);
  EXPECT_EQ(relay.requests().size(), 3U);
  ASSERT_EQ(deliveries().size(), 1U);
  EXPECT_EQ(deliveries()[0].state, "unknown");
  EXPECT_EQ(deliveries()[0].attempts, 3U);
}

TEST_F(NativeRelayTest, UnusableAnswersEndUnknownAfterOneRequest) {
  const std::pair<unsigned, std::string> cases[] = {
      {200, std::string(4'097, ' ')},
      {200, R"({"receiptId":"x","state":"accepted"})"},
      {200, receipt("retry") + "x"},
      {500, receipt("accepted")},
  };
  int n = 0;
  for (const auto& [status, body] : cases) {
    relay.answer(status, body);
    const std::string id = "c" + std::to_string(++n);
    complete("s" + std::to_string(n), 1'000, id);
    ASSERT_TRUE(pass());
    const auto stored = store::store_record_get(*store, kDeliveryKind, push_digest({"delivery", kRegistration, owner, id}));
    ASSERT_TRUE(stored && *stored) << n;
    const auto delivery = rec::read<Delivery>(**stored).value();
    EXPECT_EQ(delivery.state, "unknown") << n;
    EXPECT_EQ(delivery.attempts, 1U) << n;
  }
  EXPECT_EQ(relay.requests().size(), 4U);
}

TEST_F(NativeRelayTest, WithoutACapabilityTheSendIsCountedAndNothingGoesOut) {
  secrets->items.clear();
  complete("s1", 1'000);
  ASSERT_TRUE(pass());
  EXPECT_TRUE(relay.requests().empty());
  ASSERT_EQ(deliveries().size(), 1U);
  EXPECT_EQ(deliveries()[0].state, "unknown");
  EXPECT_EQ(deliveries()[0].attempts, 1U);
  // Without a credential store at all the pass ends with that error.
  auto bare = std::make_shared<Notifier>(Notifier::Parts{
      .store = store, .relay = notifier->relay(), .secrets = nullptr, .clock = clock});
  bare->set_access(access);
  complete("s2", 1'000, "c2");
  EXPECT_EQ(native_push_pass(*bare, {}, 0, {}).error(), "notification secret storage unavailable");
}

TEST_F(NativeRelayTest, PresenceAndWaitHoldBack) {
  relay.answer(200, receipt("accepted"));
  complete("s1", 10'000);
  notifier->native_presence(kRegistration, clock->unix_ms() + 1);
  EXPECT_EQ(pass(), true);
  EXPECT_EQ(pass({}, 60'000), true);
  EXPECT_TRUE(relay.requests().empty());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(pass({}, 60'000), true);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(pass({}, 0), false);
  EXPECT_EQ(relay.requests().size(), 1U);
}

TEST_F(NativeRelayTest, InvalidRegistrationsGoAndAnUnreadableAccessFileRemovesNothing) {
  register_phone("other", "route-2");
  secrets->items["native-push/other/send"] = kCapability;
  complete("s1", 1'000);
  // The access file cannot be read: both stay, neither is served.
  {
    std::ofstream(access->path()) << "{not json";
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(store::store_record_list(*store, kRegistrationKind).value().size(), 2U);
  EXPECT_TRUE(relay.requests().empty());

  // Readable again: the other route's registration and its capability go.
  live_owner(owner, true);
  relay.answer(200, receipt("accepted"));
  ASSERT_TRUE(pass());
  auto left = store::store_record_list(*store, kRegistrationKind).value();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0]["id"].get<std::string>(), kRegistration);
  EXPECT_FALSE(secrets->items.contains("native-push/other/send"));
  EXPECT_EQ(relay.requests().size(), 1U);

  // The owner lost access: its registration goes too.
  live_owner(owner, false);
  ASSERT_TRUE(pass());
  EXPECT_TRUE(store::store_record_list(*store, kRegistrationKind).value().empty());
  EXPECT_TRUE(secrets->items.empty());
}

// The record goes first, its capability after it: a capability that cannot
// be removed leaves no registration behind that would still be served.
TEST_F(NativeRelayTest, UnregisteringDeletesTheRecordBeforeTheCapability) {
  EXPECT_EQ(native_push_unregister(*notifier, std::string(64, 'b'), kRegistration).error(),
            "notification registration belongs to another device");
  secrets->refuse_remove = true;
  EXPECT_EQ(native_push_unregister(*notifier, owner, kRegistration).error(), "could not remove notification capability");
  EXPECT_FALSE(store::store_record_get(*store, kRegistrationKind, kRegistration).value());
  EXPECT_TRUE(secrets->items.contains("native-push/" + std::string(kRegistration) + "/send"));
  secrets->refuse_remove = false;
  EXPECT_TRUE(native_push_unregister(*notifier, owner, kRegistration));
  EXPECT_TRUE(native_push_unregister(*notifier, owner, "unknown"));
}

TEST_F(NativeRelayTest, PruningBoundaries) {
  complete("s1", kNativeNoticeWindowMs, "kept");
  complete("s2", kNativeNoticeWindowMs + 1, "old");
  const auto stale = [&](std::string id, std::uint64_t back) {
    Delivery delivery{.registration = "r", .owner = owner, .notice_id = id, .chat_id = std::nullopt,
                      .body = DeliveryBody{.request_id = id, .attention_id = "a", .collapse_id = "c",
                                           .expiry = clock->unix_ms() / 1000 - back, .kind = "completed"},
                      .state = "accepted", .attempts = 1, .next_attempt = 0};
    ASSERT_TRUE(store::store_record_put(*store, kDeliveryKind, id, "", rec::write_value(delivery)));
  };
  stale("day", kDeliveryKeepSeconds);
  stale("past", kDeliveryKeepSeconds + 1);
  relay.answer(200, receipt("accepted"));
  ASSERT_TRUE(pass());
  std::vector<std::string> completions;
  const auto listed = store::store_record_list(*store, kCompletionKind).value();
  for (const Json& value : listed) completions.push_back(value["id"].get<std::string>());
  EXPECT_EQ(completions, std::vector<std::string>{"kept"});
  EXPECT_TRUE(store::store_record_get(*store, kDeliveryKind, "day").value());
  EXPECT_FALSE(store::store_record_get(*store, kDeliveryKind, "past").value());
  EXPECT_EQ(relay.requests().size(), 1U);
}

TEST_F(NativeRelayTest, APeriodThatEndedSkipsEverything) {
  notifier = make(clock->unix_ms() / 1000);
  complete("s1", kNativeNoticeWindowMs + 1);
  EXPECT_EQ(pass(), false);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(store::store_record_list(*store, kCompletionKind).value().size(), 1U);
}

TEST_F(NativeRelayTest, OneChatsNoticesShareTheCollapseIdAndAnOlderNoticeIsNeverSent) {
  relay.answer(200, receipt("accepted"));
  complete("s1", 1'000, "c1");
  complete("s1", 2'000, "c2");
  const AttentionItem asked{.id = "chat:s1:9", .source = "a chat", .text = "t", .route = "chat:s1",
                            .asked_ms = clock->unix_ms() - 500, .answerable = true};
  ASSERT_TRUE(pass({asked}));
  const auto stored = deliveries();
  ASSERT_EQ(stored.size(), 3U);
  for (const Delivery& delivery : stored) EXPECT_EQ(delivery.body.collapse_id, stored[0].body.collapse_id);
  EXPECT_NE(stored[0].body.request_id, stored[1].body.request_id);
  EXPECT_EQ(stored[0].body.kind, "needs_attention");

  // A phone registered after the notices hears none of them.
  register_phone(std::string(kRegistration), "route-1", clock->unix_ms());
  ASSERT_TRUE(store::store_record_delete(*store, kDeliveryKind, stored[0].body.request_id));
  ASSERT_TRUE(pass({asked}));
  EXPECT_EQ(relay.requests().size(), 3U);
}

}  // namespace
}  // namespace qiv::ui

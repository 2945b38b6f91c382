/*
 * Drives the notifier against a fake push service and a hand-set clock, so no test depends on real
 * waiting or a network. Some tests open a host and let its kicks start the delivery task, which
 * then stops at the gate until the test releases it. Others build a Notifier on the stack and call
 * deliver on the test's own thread. In the host tests the order matters: devices and questions are
 * stored first, then the host opens, the gate is released, and results are read only after the
 * task has ended.
 */
#include "qiv/ui/notify/notifier.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <semaphore>

#include "qiv/store/records.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/devices/client/push_devices.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/test_support.hpp"
#include "qiv/ui/notify/notice_bookkeeping.hpp"
#include "qiv/ui/notify/push_test_support.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kNotifierUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
// Given to each device add_device stores, and also searched for in the log test as a text that
// must not show up there.
constexpr std::string_view kNotifierAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kEndpoint = "https://fcm.googleapis.com/fcm/send/abc";

// The wait the tests hold the task in: each pass waits for one release.
class Gate {
 public:
  // The stop-token form of wait returns the predicate's last value. It gives false only when a
  // stop came while no permit was left; a permit that is already there is still used after a stop.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const bool opened = cv_.wait(lock, stop, [&] { return permits_ > 0; });
    if (!opened) return false;
    --permits_;
    ++waits_;
    return true;
  }
  void release(int n = 1) {
    {
      // The inner block drops the mutex before notify_all, so a woken waiter does not run straight
      // into a lock still held here.
      std::lock_guard lock(mutex_);
      permits_ += n;
    }
    cv_.notify_all();
  }
  // Counts only waits that got a permit; one ended by a stop is not included.
  int waiting_rounds() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  int permits_ = 0;
  int waits_ = 0;
};

// The callbacks set up in open() hold this fixture by its bare pointer, so a host and its task
// must be gone before the fixture is. Each test keeps its host in a local variable for that
// reason.
class NotifierTest : public ::testing::Test, protected testing::HostFixture {
 protected:
  std::vector<Json> held_events;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::PushServiceFake push{"fcm.googleapis.com"};
  Gate gate;
  std::atomic<int> passes{0};
  std::function<void()> during_pass;

  // A value left in the caller's environment would change how long items are held back; tests that
  // need a certain wait set it themselves and unset it at their end.
  void SetUp() override { ::unsetenv("QIV_PUSH_WAIT_MS"); }

  // Answers null after a failed opening instead of stopping the test, because a fatal gtest
  // assertion cannot be used in a function that returns a value. Callers therefore assert on the
  // result before they use it.
  std::shared_ptr<Host> open() {
    HostOptions o;
    o.engine = next_engine();
    o.routes.held_approvals = [this](Host&) { return held_events; };
    o.push.make = [this](Host& host) {
      auto notifier = std::make_shared<Notifier>(Notifier::Parts{.store = host.store_handle(), .relay = std::nullopt, .secrets = nullptr, .clock = clock});
      notifier->set_push_client(push.client(push_service_client()));
      // The length of the wait is ignored: a round ends when the test releases the gate, not when
      // time has passed.
      notifier->set_wait([this](std::chrono::milliseconds, std::stop_token stop) { return gate.wait(stop); });
      notifier->set_pass_hook([this] {
        ++passes;
        if (during_pass) during_pass();
      });
      return notifier;
    };
    o.push.kick = [](Host& host, Notifier& notifier) { notifier.kick(host); };
    auto opened = Host::open(with_host_defaults(std::move(o)), {});
    EXPECT_TRUE(opened) << opened.error();
    return opened ? opened->host : nullptr;
  }

  // The fatal assertion inside leaves only this helper, not the calling test. The record id comes
  // from the endpoint, so devices meant to be separate need different endpoints.
  void add_device(std::string endpoint, std::uint64_t added_ms = 0, std::string by = "local") {
    const Device device{.endpoint = endpoint, .p256dh = std::string(kNotifierUaPublic), .auth = std::string(kNotifierAuth),
                        .name = "phone", .added_ms = added_ms, .by = std::move(by), .origin = ""};
    ASSERT_TRUE(store::store_record_put(*store, kDeviceKind, push_device_id(endpoint), "", rec::write_value(device)));
  }

  // A chat's own question, asked `ago_ms` before the clock's now.
  void ask(std::string session, std::uint64_t ago_ms) {
    // The age is turned into a fixed time here, so advancing the clock later makes the question
    // older. The subtraction is unsigned: ago_ms must not exceed the clock's now.
    held_events.push_back(Json{{"request", Json{{"session", session}}},
                               {"title", "Run a command?"},
                               {"line", "ls"},
                               {"chat", "Notes"},
                               {"asked_ms", clock->unix_ms() - ago_ms}});
  }

  // Polls because the task runs on a thread of the host. Reading the fake's requests or the store
  // before this returns true would race with the pass.
  static bool ended(const Host& host) {
    return qiv::testing::eventually([&] { return !host.notifier()->running(); });
  }
};

TEST_F(NotifierTest, AQuestionAskedInAChatReachesThePushServiceOnce) {
  add_device(std::string(kEndpoint));
  ask("s1", 120'000);
  auto host = open();
  ASSERT_TRUE(host);
  gate.release();
  ASSERT_TRUE(ended(*host));
  // One device and one question make one request.
  ASSERT_EQ(push.requests().size(), 1U);
  EXPECT_EQ(push.requests()[0].header("Urgency"), "high");
  // The topic is built from the question's id, its chat plus the time it was asked. The clock has
  // not moved, so the same subtraction gives the same time again.
  EXPECT_EQ(push.requests()[0].header("Topic"), push_topic("chat:s1:" + std::to_string(clock->unix_ms() - 120'000)));
  // Marked for that device: a later pass sends it no more.
  host->push_kick();
  gate.release();
  ASSERT_TRUE(ended(*host));
  // The second kick did lead to a pass, so the unchanged request count below comes from the stored
  // mark and not from a task that never ran.
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(push.requests().size(), 1U);
  EXPECT_EQ(store::store_record_list(*store, kNotifiedKind).value().size(), 1U);
}

TEST_F(NotifierTest, KicksInOneWaitMakeOnePassAndAKickDuringAPassOneMore) {
  add_device(std::string(kEndpoint));
  auto host = open();  // the opening's kick starts the task
  ASSERT_TRUE(host);
  // The task already stands at the gate with running_ set, so these two kicks only set pending_
  // and return. One permit then covers all three kicks with a single pass.
  host->push_kick();
  host->push_kick();
  gate.release();
  ASSERT_TRUE(ended(*host));
  EXPECT_EQ(passes.load(), 1);

  during_pass = [&] {
    during_pass = nullptr;
    host->push_kick();
  };
  host->push_kick();
  // More permits than needed, so a surplus pass would show in the counts instead of hanging at the
  // gate. The kick above makes pass 2 and the one made during it pass 3; two of the five permits
  // stay unused.
  gate.release(5);
  ASSERT_TRUE(ended(*host));
  EXPECT_EQ(passes.load(), 3);
  EXPECT_EQ(gate.waiting_rounds(), 3);
}

TEST_F(NotifierTest, NothingStoredStartsNoTask) {
  auto host = open();
  ASSERT_TRUE(host);
  // No polling is needed: kick returns on finding nothing stored, before it touches running_.
  EXPECT_FALSE(host->notifier()->running());
  // A damaged device record is no device.
  ASSERT_TRUE(store::store_record_put(*store, kDeviceKind, "x", "", Json{{"endpoint", "e"}}));
  host->push_kick();
  EXPECT_FALSE(host->notifier()->running());
}

TEST_F(NotifierTest, HostCloseEndsTheWaitAtOnceAndADroppedHostEndsTheTask) {
  add_device(std::string(kEndpoint));
  auto host = open();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->notifier()->running());
  // Keeps the notifier alive past close(), so that its state can still be read.
  auto notifier = host->notifier();
  host->close();
  // The gate was never released, so only the stop request can have ended the wait. Checked without
  // polling: close() must not return while the task still runs. The wait then answers false, and
  // no pass follows.
  EXPECT_FALSE(notifier->running());
  EXPECT_EQ(passes.load(), 0);
}

TEST_F(NotifierTest, ItemsAreHeldBackByAgeWaitAndPresence) {
  ::setenv("QIV_PUSH_WAIT_MS", "60000", 1);
  add_device(std::string(kEndpoint));
  Notifier notifier(Notifier::Parts{.store = store, .relay = std::nullopt, .secrets = nullptr, .clock = clock});
  notifier.set_push_client(push.client(push_service_client()));
  const std::uint64_t now = clock->unix_ms();
  // Times are counted from the fixed `now` above, not from the moving clock, so an item gets older
  // as the test advances it.
  const auto item = [&](std::string id, std::uint64_t ago) {
    return AttentionItem{.id = std::move(id), .source = "a chat", .text = "t", .route = "chat:s",
                         .asked_ms = now - ago, .answerable = true};
  };
  // 10 s old with a minute's wait: not yet, and more to come.
  EXPECT_TRUE(notifier.deliver({item("young", 10'000)}, {}));
  // A day and a millisecond: never.
  EXPECT_FALSE(notifier.deliver({item("old", kWebNoticeWindowMs + 1)}, {}));
  EXPECT_TRUE(push.requests().empty());

  // The page shows on that device: held until 45 s after the report.
  notifier.push_here(kEndpoint, true);
  clock->advance(std::chrono::seconds(10));
  EXPECT_TRUE(notifier.deliver({item("due", 120'000)}, {}));
  EXPECT_TRUE(push.requests().empty());
  // 10 s and 35 s add up to exactly 45 s since the report, so this also pins the edge: at 45 s the
  // hold is over.
  clock->advance(std::chrono::milliseconds(35'000));
  EXPECT_FALSE(notifier.deliver({item("due", 120'000)}, {}));
  EXPECT_EQ(push.requests().size(), 1U);

  // A report without `visible` is of a hidden page: the hold ends at once.
  auto host = open();
  ASSERT_TRUE(host);
  ASSERT_TRUE(push_here_call(CallContext(*host), Json{{"endpoint", kEndpoint}, {"visible", true}}, {}));
  // This host's own task stands at the closed gate, so only the direct calls can send. The item
  // has a new id because "due" is already marked as sent in the shared store.
  EXPECT_TRUE(host->notifier()->deliver({item("shown", 120'000)}, {}));
  EXPECT_EQ(push.requests().size(), 1U);
  ASSERT_TRUE(push_here_call(CallContext(*host), Json{{"endpoint", kEndpoint}}, {}));
  EXPECT_FALSE(host->notifier()->deliver({item("shown", 120'000)}, {}));
  EXPECT_EQ(push.requests().size(), 2U);
  ::unsetenv("QIV_PUSH_WAIT_MS");
}

TEST_F(NotifierTest, GoneDeletesTheDeviceAndRetryIsLoggedWithoutSecrets) {
  add_device(std::string(kEndpoint));
  add_device("https://fcm.googleapis.com/fcm/send/def");
  Notifier notifier(Notifier::Parts{.store = store, .relay = std::nullopt, .secrets = nullptr, .clock = clock});
  notifier.set_push_client(push.client(push_service_client()));
  const AttentionItem item{.id = "chat:s:1", .source = "a chat", .text = "t", .route = "chat:s",
                           .asked_ms = clock->unix_ms() - 120'000, .answerable = true};
  ::setenv("QIV_PUSH_WAIT_MS", "0", 1);
  qiv::testing::LogCapture log("info");
  push.answer(503);
  // Both devices get the 503, which makes two requests. True asks for another pass, and since
  // nothing is marked, that pass will send the item again.
  EXPECT_TRUE(notifier.deliver({item}, {}));
  EXPECT_TRUE(store::store_record_list(*store, kNotifiedKind).value().empty());
  const std::string text = log.text();
  EXPECT_NE(text.find("a notification waits to be sent again: the push service answered 503 Service Unavailable"),
            std::string::npos)
      << text;
  // The device's name may appear in the log; its endpoint path and keys may not.
  EXPECT_NE(text.find("phone"), std::string::npos);
  for (const std::string_view secret : {std::string_view("/fcm/send"), std::string_view("vapid"), kNotifierAuth}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  push.answer(410);
  EXPECT_FALSE(notifier.deliver({item}, {}));
  EXPECT_TRUE(store::store_record_list(*store, kDeviceKind).value().empty());
  EXPECT_TRUE(store::store_record_list(*store, kNotifiedKind).value().empty());
  // Two devices tried twice: 2 requests answered 503 and 2 answered 410. The next call finds no
  // device and adds none.
  EXPECT_EQ(push.requests().size(), 4U);
  EXPECT_FALSE(notifier.deliver({item}, {}));
  EXPECT_EQ(push.requests().size(), 4U);
  ::unsetenv("QIV_PUSH_WAIT_MS");
}

TEST_F(NotifierTest, WithTheAccessFileInUseOnlyLiveEntriesDevicesStay) {
  add_device(std::string(kEndpoint), 0, "phone › Ana");
  add_device("https://fcm.googleapis.com/fcm/send/def", 0, "laptop");
  add_device("https://fcm.googleapis.com/fcm/send/ghi", 0, "local");
  Notifier notifier(Notifier::Parts{.store = store, .relay = std::nullopt, .secrets = nullptr, .clock = clock});
  // Stands in for the push client, so this test makes no requests at all.
  notifier.set_sender([](const Device&, const PushMessage&) { return WebOutcome{WebOutcome::Kind::delivered, ""}; });
  auto access = std::make_shared<AccessFile>(dir.path() / "access.json");
  ASSERT_TRUE(access->create_token("laptop"));
  notifier.set_access(access);
  // Even with no items to send, deliver removes devices whose `by` has no live entry. Here "phone
  // › Ana" goes, "laptop" has a token, and "local" stays without one.
  static_cast<void>(notifier.deliver({}, {}));
  auto left = devices_from_values(store::store_record_list(*store, kDeviceKind).value());
  ASSERT_EQ(left.size(), 2U);
  EXPECT_EQ(left[0].by, "laptop");
  EXPECT_EQ(left[1].by, "local");
  // Revoking the name is enough: the next deliver drops the laptop's device, though its record was
  // never touched directly.
  ASSERT_TRUE(access->revoke_name("laptop"));
  static_cast<void>(notifier.deliver({}, {}));
  left = devices_from_values(store::store_record_list(*store, kDeviceKind).value());
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0].by, "local");
}

}  // namespace
}  // namespace qiv::ui

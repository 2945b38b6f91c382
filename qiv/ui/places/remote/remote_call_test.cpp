#include "qiv/ui/places/remote/remote_call.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_http_server.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;
using qiv::testing::StreamFeed;

// Virtual time for the waits between attempts; an attempt's 60 seconds pass
// only once `lapse` says so (the silent runtime has the request), and until
// then the attempt is left to end by itself.
class AttemptClock final : public Clock {
 public:
  Instant now() const override { return waits_.now(); }
  std::uint64_t unix_ms() const override { return waits_.unix_ms(); }
  bool sleep_until(Instant deadline, std::stop_token stop) const override {
    if (deadline - now() < kRemoteAttemptLimit) return waits_.sleep_until(deadline, stop);
    for (;;) {
      if (stop.stop_requested()) return false;
      if (lapse && lapse()) {
        ++limits_passed_;
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  // The waits between attempts, in order.
  std::vector<std::chrono::nanoseconds> waits() const { return waits_.sleeps(); }
  int limits_passed() const { return limits_passed_.load(); }

  std::function<bool()> lapse;

 private:
  ManualClock waits_;
  mutable std::atomic<int> limits_passed_{0};
};

Reply json_reply(unsigned status, std::string body) {
  return Reply::whole(status, std::move(body), {{"Content-Type", "application/json"}});
}

class RemoteCall : public ::testing::Test {
 protected:
  // The replies to the attempts in turn; the last one stands for any later.
  void answer(std::vector<Reply> replies) {
    server.on("POST", "/rpc", [this, replies = std::move(replies)](const RecordedRequest&) {
      const std::size_t n = server.requests().size();
      return replies.at(std::min(n, replies.size()) - 1);
    });
  }
  std::expected<Json, client::ClientError> call(std::string token = "tok") {
    client::RuntimeClient runtime(server.url(""), std::move(token));
    return remote_call_with_retries(runtime, "upload_project_parts", Json{{"upload", "u"}}, {},
                                    RemotePacing{.clock = clock});
  }

  FakeHttpServer server;
  std::shared_ptr<AttemptClock> clock = std::make_shared<AttemptClock>();
};

TEST_F(RemoteCall, TwoBusyAnswersAreWaitedOutAndTheThirdAttemptSucceeds) {
  answer({json_reply(503, "busy"), json_reply(503, "busy"), json_reply(200, R"({"ok":true,"result":{"written":3}})")});
  auto answered = call();
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(*answered, Json({{"written", 3}}));
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::nanoseconds>{1000ms, 2000ms}));
  ASSERT_EQ(server.requests().size(), 3u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.body, R"({"method":"upload_project_parts","params":{"upload":"u"}})");
  }
}

// Which answers are worth another attempt: an unreachable runtime and any
// 5xx; never a refused token, another status or the other runtime's word.
TEST_F(RemoteCall, OnlyAnUnreachableRuntimeOrA5xxIsTriedAgain) {
  struct Case {
    Reply reply;
    std::size_t attempts;
    std::string error;
  };
  const std::string at = "the QIV runtime at " + server.url("");
  const std::vector<Case> cases = {
      {json_reply(401, ""), 1, at + " refused the access token"},
      {json_reply(201, R"({"ok":true})"), 1, at + " answered HTTP 201"},
      {json_reply(404, ""), 1, at + " answered HTTP 404"},
      {json_reply(500, ""), 3, at + " answered HTTP 500"},
      {json_reply(200, R"({"ok":"true","result":1})"), 1, "the call failed"},
      {json_reply(200, R"({"ok":false,"error":7})"), 1, "the call failed"},
      {json_reply(200, R"({"ok":false,"error":"no such upload"})"), 1, "no such upload"},
      // The retry test reads the words, whoever wrote them.
      {json_reply(200, R"({"ok":false,"error":"the cloud answered HTTP 502"})"), 3, "the cloud answered HTTP 502"},
      {json_reply(200, "{"), 1, ""},
  };
  for (const auto& c : cases) {
    FakeHttpServer fresh;
    std::atomic<std::size_t> seen{0};
    fresh.on("POST", "/rpc", [&](const RecordedRequest&) {
      ++seen;
      return c.reply;
    });
    const std::string shown = "the QIV runtime at " + fresh.url("");
    client::RuntimeClient runtime(fresh.url(""), "tok");
    auto answered = remote_call_with_retries(runtime, "m", Json::object(), {}, RemotePacing{.clock = clock});
    ASSERT_FALSE(answered) << c.reply.status << " " << c.reply.body;
    EXPECT_EQ(seen.load(), c.attempts) << c.reply.body;
    std::string expected = c.error;
    if (expected.starts_with(at)) expected = shown + expected.substr(at.size());
    if (!expected.empty()) {
      EXPECT_EQ(answered.error().message, expected);
    }
    EXPECT_EQ(remote_error_is_retryable(answered.error()), c.attempts == 3) << answered.error().message;
  }
}

// A call stopped while it connects says it could not reach the runtime, but
// its kind tells the stop apart: nothing goes again for it.
TEST_F(RemoteCall, AStoppedAttemptIsNotRetryableWhateverItsWords) {
  qiv::testing::ClosedPort closed;
  std::stop_source stop;
  stop.request_stop();
  auto answered = client::RuntimeClient(closed.url(""), "tok").call("hello", Json::object(), stop.get_token());
  ASSERT_FALSE(answered);
  ASSERT_EQ(answered.error().kind, client::ClientErrorKind::Cancelled) << answered.error().message;
  ASSERT_TRUE(answered.error().message.starts_with("cannot reach the QIV runtime")) << answered.error().message;
  EXPECT_FALSE(remote_error_is_retryable(answered.error())) << answered.error().message;
}

TEST_F(RemoteCall, AnUnreachableRuntimeIsTriedThreeTimes) {
  qiv::testing::ClosedPort closed;
  client::RuntimeClient runtime(closed.url(""), "tok");
  auto answered = remote_call_with_retries(runtime, "hello", Json::object(), {}, RemotePacing{.clock = clock});
  ASSERT_FALSE(answered);
  EXPECT_TRUE(answered.error().message.starts_with("cannot reach the QIV runtime at " + closed.url("")))
      << answered.error().message;
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::nanoseconds>{1000ms, 2000ms}));
}

TEST_F(RemoteCall, ASilentRuntimeRunsOutOfTimeOnEachOfThreeAttempts) {
  auto feed = std::make_shared<StreamFeed>();  // never fed: the body never comes
  server.on("POST", "/rpc", [feed](const RecordedRequest&) { return Reply::streamed(feed); });
  // Each attempt's limit passes once that attempt's request has arrived.
  clock->lapse = [this] { return server.requests().size() > static_cast<std::size_t>(clock->limits_passed()); };
  auto answered = call();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, kRemoteTimedOut);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(clock->limits_passed(), 3);
  EXPECT_EQ(clock->waits(), (std::vector<std::chrono::nanoseconds>{1000ms, 2000ms}));
}

TEST_F(RemoteCall, StopEndsTheWaitBetweenAttempts) {
  answer({json_reply(503, "")});
  std::stop_source stop;
  // The first wait is a real one: the stop must end it.
  RemotePacing pacing{.clock = system_clock()};
  client::RuntimeClient runtime(server.url(""), "tok");
  std::thread stopper([&] {
    qiv::testing::eventually([&] { return server.requests().size() == 1; }, 10s);
    stop.request_stop();
  });
  auto answered = remote_call_with_retries(runtime, "m", Json::object(), stop.get_token(), pacing);
  stopper.join();
  ASSERT_FALSE(answered);
  // A wait that went on would have sent the second attempt a second later.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace qiv::ui

/*
 * Checks the limiter and the client that wraps it against simulated time. The fixture's manual
 * clock moves itself forward when a limiter sleeps on it, so pacing and back-off end at once and
 * show as exact offsets from the start. Real threads appear where a caller has to block on a
 * permit, and the tests then watch queued() before they go on. The client tests put a fixed answer
 * behind a limiter and read the effect from a snapshot.
 */
#include "qiv/model/limiter.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/testing/eventually.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;

using qiv::testing::until;

// The token shares the stop state with its source, so it still reads as stopped after the local
// source is gone. Passing it turns a call that would block into one that returns at once.
std::stop_token stopped() {
  std::stop_source source;
  source.request_stop();
  return source.get_token();
}

class CapacityLimiterTest : public ::testing::Test {
 protected:
  SharedLimiter make(CapacityConfig config) {
    return std::make_shared<CapacityLimiter>("claude", config, clock_, usage_);
  }
  std::chrono::nanoseconds since_start() const { return clock_->now() - start_; }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  const Clock::Instant start_ = clock_->now();
  UsageTable usage_;
};

TEST(ProviderCapacity, DefaultsAndTheConcurrencyVariable) {
  // Defaults match by exact case but the variable's name is upper-cased: "Claude" alone gets 4,
  // yet QIV_CLAUDE_CONCURRENCY=7 reaches it. A value that is no unsigned 64-bit number, such as
  // "-1", "3 " or the long run of nines, falls back to the default.
  const struct {
    const char* key;
    const char* variable;  // nullptr: nothing set
    const char* value;
    std::uint64_t limit;
  } cases[] = {
      {"claude", nullptr, nullptr, 2},
      {"codex", nullptr, nullptr, 2},
      {"Claude", nullptr, nullptr, 4},
      {"openai", nullptr, nullptr, 4},
      {"claude~work", nullptr, nullptr, 2},
      {"claude~work", "QIV_CLAUDE_CONCURRENCY", "5", 5},
      {"claude", "QIV_CLAUDE_CONCURRENCY", "0", 1},
      {"claude", "QIV_CLAUDE_CONCURRENCY", "+3", 3},
      {"claude", "QIV_CLAUDE_CONCURRENCY", "-1", 2},
      {"claude", "QIV_CLAUDE_CONCURRENCY", "3 ", 2},
      {"claude", "QIV_CLAUDE_CONCURRENCY", "", 2},
      {"claude", "QIV_CLAUDE_CONCURRENCY", "99999999999999999999", 2},
      {"opencode-go", "QIV_OPENCODE-GO_CONCURRENCY", "6", 6},
      {"Claude", "QIV_CLAUDE_CONCURRENCY", "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.variable ? c.variable : "") + "=" + (c.value ? c.value : ""));
    MapEnvironment env;
    if (c.variable) env.set(c.variable, c.value);
    EXPECT_EQ(provider_capacity(c.key, env), (CapacityConfig{c.limit, 0, 8}));
  }
}

TEST_F(CapacityLimiterTest, LimitZeroGivesOnePermit) {
  auto limiter = make({0, 0, 0});
  EXPECT_EQ(limiter->config().limit, 0U) << "kept as given";
  auto held = limiter->acquire({});
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(limiter->snapshot().limit, 1U);
  EXPECT_EQ(limiter->snapshot().in_use, 1U);
  // The only permit is held by this same thread, so waiting with a token that cannot be stopped
  // would hang the test.
  EXPECT_FALSE(limiter->acquire(stopped()).has_value());
}

TEST_F(CapacityLimiterTest, PacingSpacesStartsWhileEachCallerKeepsItsPermit) {
  // Three permits for three callers, so pacing alone moves the clock: the first start has none
  // before it and comes at 0 s, the next two sleep 1000 ms each.
  auto limiter = make({3, 1000, 0});
  std::vector<CapacityPermit> held;
  std::vector<std::chrono::nanoseconds> started_at;
  for (int i = 0; i < 3; ++i) {
    auto permit = limiter->acquire({});
    ASSERT_TRUE(permit.has_value());
    started_at.push_back(since_start());
    held.push_back(std::move(*permit));
  }
  EXPECT_EQ(started_at, (std::vector<std::chrono::nanoseconds>{0s, 1s, 2s}));
  const auto snap = limiter->snapshot();
  EXPECT_EQ(snap.in_use, 3U);
  EXPECT_EQ(snap.started, 3U);
  EXPECT_EQ(snap.waiting, 0U);

  // All three permits are out, so the fourth acquire would block without this. The clock then goes
  // from 2 s to 3.5 s, beyond the earliest next start at 3 s.
  held.clear();
  clock_->advance(1500ms);
  ASSERT_TRUE(limiter->acquire({}).has_value());
  EXPECT_EQ(since_start(), 3500ms) << "1.5 s after the last start is past the interval: no wait";
}

TEST_F(CapacityLimiterTest, BackOffOnlyLengthens) {
  auto limiter = make({4, 0, 0});
  limiter->back_off(5s);
  clock_->advance(1s);
  limiter->back_off(2s);  // ends at 3 s, inside the 5 s window
  EXPECT_EQ(limiter->snapshot().backoff_ms, 4000U);
  ASSERT_TRUE(limiter->acquire({}).has_value());
  EXPECT_EQ(since_start(), 5s);
  EXPECT_EQ(limiter->snapshot().backoff_ms, 0U);

  // Both are set at 5 s: the first would end at 6 s, the second moves the end out to 8 s.
  limiter->back_off(1s);
  limiter->back_off(3s);
  ASSERT_TRUE(limiter->acquire({}).has_value());
  EXPECT_EQ(since_start(), 8s) << "a longer back-off replaces a shorter one";
}

TEST_F(CapacityLimiterTest, PermitsGoInArrivalOrder) {
  auto limiter = make({1, 0, 0});
  auto gate = limiter->acquire({});
  ASSERT_TRUE(gate.has_value());

  std::mutex order_mutex;
  std::vector<std::string> order;
  std::vector<std::jthread> threads;
  for (const char* name : {"A", "B", "C", "D"}) {
    // Each thread must be in the queue before the next one starts; otherwise the scheduler would
    // decide the order of arrival. Reading the count before the thread exists makes before + 1
    // mean that this thread has queued.
    const std::size_t before = limiter->queued();
    threads.emplace_back([&, name] {
      auto permit = limiter->acquire({});
      ASSERT_TRUE(permit.has_value());
      // The name is added while the single permit is still held (the lock, declared later, is
      // released first), so the list follows the order in which permits were granted.
      std::lock_guard lock(order_mutex);
      order.emplace_back(name);
    });
    until([&] { return limiter->queued() == before + 1; });
  }
  gate.reset();
  // Destroying a jthread requests its stop and joins it. That request does not reach acquire(),
  // which was given an empty token, so all four get their turn, and the list can then be read
  // without the mutex.
  threads.clear();
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(limiter->snapshot().started, 5U);
}

TEST_F(CapacityLimiterTest, AStoppedWaitGivesUpItsPlace) {
  auto limiter = make({1, 0, 0});
  auto gate = limiter->acquire({});
  ASSERT_TRUE(gate.has_value());

  std::stop_source stop;
  // Written by the waiter and read here only after join(), so it needs no lock; returned is atomic
  // because it is read while the waiter may still run.
  std::optional<CapacityPermit> result;
  std::atomic<bool> returned = false;
  std::jthread waiter([&] {
    result = limiter->acquire(stop.get_token());
    returned = true;
  });
  // Stopping earlier could hit the case of a token stopped before the call instead of one stopped
  // in the queue.
  until([&] { return limiter->queued() == 1; });
  EXPECT_EQ(limiter->snapshot().waiting, 1U);
  EXPECT_FALSE(returned.load());
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(result.has_value());

  const auto snap = limiter->snapshot();
  EXPECT_EQ(snap.waiting, 0U);
  EXPECT_EQ(snap.started, 1U);
  EXPECT_EQ(limiter->queued(), 0U);
  gate.reset();
  EXPECT_EQ(limiter->snapshot().in_use, 0U);
  EXPECT_TRUE(limiter->acquire({}).has_value()) << "nothing is left queued ahead";
}

TEST_F(CapacityLimiterTest, AStopRequestedBeforehandTakesNothing) {
  auto limiter = make({2, 1000, 0});
  EXPECT_FALSE(limiter->acquire(stopped()).has_value());
  const auto snap = limiter->snapshot();
  EXPECT_EQ(snap.in_use, 0U);
  EXPECT_EQ(snap.waiting, 0U);
  EXPECT_EQ(snap.started, 0U);
}

TEST_F(CapacityLimiterTest, SnapshotReadsPermitsBackOffAndUsage) {
  auto limiter = make({2, 0, 0});
  // Put after the limiter was made and filed under its key, so the report is found only if the
  // table is looked up later than construction.
  usage_.put(SubscriptionUsage{"claude", std::nullopt, {}, true, 9});
  auto running = limiter->acquire({});
  limiter->back_off(1500ms);
  const auto snap = limiter->snapshot();
  EXPECT_EQ(snap.key, "claude");
  EXPECT_EQ(snap.limit, 2U);
  EXPECT_EQ(snap.in_use, 1U);
  EXPECT_EQ(snap.backoff_ms, 1500U);
  ASSERT_TRUE(snap.usage.has_value());
  EXPECT_TRUE(snap.usage->limited);
}

// An inner client whose asks give a fixed result.
class FixedClient final : public ModelClient {
 public:
  explicit FixedClient(ReplyResult result, bool images = false) : result_(std::move(result)), images_(images) {}
  mutable std::atomic<int> asks = 0;
  // Null unless a test sets it, which bind() hands back as no replacement.
  SharedClient replacement;
  std::optional<ModelError> bind_failure;

  BindResult bind(std::string_view) const override {
    if (bind_failure) return std::unexpected(*bind_failure);
    return replacement;
  }
  ReplyResult ask(std::string_view, Messages, Tools, std::stop_token) const override {
    ++asks;
    return result_;
  }
  bool generates_images() const override { return images_; }
  ImageResult generate_image(std::string_view, std::stop_token) const override {
    return std::optional<GeneratedImage>(GeneratedImage{"image/png", {1}});
  }
  std::string label() const override { return "fixed m"; }
  std::string spec() const override { return "fixed:m"; }

 private:
  ReplyResult result_;
  bool images_;
};

TEST_F(CapacityLimiterTest, LimitedAsksApplyTheBackOffRule) {
  const struct {
    const char* name;
    ReplyResult result;
    std::uint64_t backoff_ms;
  } cases[] = {
      {"overloaded", std::unexpected(overloaded_error("anthropic", "busy")), 5000},
      {"429 with retry-after", std::unexpected(returned_error("openai", 429, "slow", 30s)), 30000},
      {"429 with a fractional retry-after", std::unexpected(returned_error("openai", 429, "slow", 2500ms)), 2500},
      {"429 without retry-after", std::unexpected(returned_error("openai", 429, "slow")), 10000},
      {"500", std::unexpected(returned_error("openai", 500, "boom")), 0},
      {"http failure", std::unexpected(http_error(http::HttpError(http::HttpErrorKind::Timeout, "late"))), 0},
      {"success", ModelReply{"ok", {}, {}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool streamed : {false, true}) {
      // A new limiter for each run: a back-off only lengthens, so the 30000 ms of one row would
      // otherwise still show in the 2500 ms row after it.
      auto limiter = make({1, 0, 0});
      const LimitedClient client(std::make_shared<FixedClient>(c.result), limiter);
      auto result = streamed ? client.ask_streamed("", {}, {}, [](std::string_view) {}, {})
                             : client.ask("", {}, {}, {});
      EXPECT_EQ(result, c.result) << "the inner result passes through unchanged";
      const auto snap = limiter->snapshot();
      EXPECT_EQ(snap.backoff_ms, c.backoff_ms);
      EXPECT_EQ(snap.in_use, 0U) << "the permit is given back";
      EXPECT_EQ(snap.started, 1U);
    }
  }
}

TEST_F(CapacityLimiterTest, LimitedAskStoppedWhileWaitingNeverReachesTheInnerClient) {
  auto limiter = make({1, 0, 0});
  auto inner = std::make_shared<FixedClient>(ModelReply{});
  const LimitedClient client(inner, limiter);
  auto gate = limiter->acquire({});
  auto result = client.ask("", {}, {}, stopped());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_cancelled(result.error()));
  EXPECT_EQ(inner->asks.load(), 0);
}

TEST_F(CapacityLimiterTest, WebSearchTakesAPermitImagesOnlyWhenMade) {
  auto limiter = make({1, 0, 0});
  const LimitedClient plain(std::make_shared<FixedClient>(ModelReply{}), limiter);

  auto hits = plain.web_search("q", 5, {});
  ASSERT_TRUE(hits.has_value());
  EXPECT_FALSE(hits->has_value()) << "the inner default: no web search";
  EXPECT_EQ(limiter->snapshot().started, 1U) << "a permit was taken all the same";
  EXPECT_TRUE(is_cancelled(plain.web_search("q", 5, stopped()).error())) << "it waits for a permit";

  // With the only permit taken and a stopped token, asking for a permit would end as cancelled; a
  // plain empty answer shows that none was asked for.
  auto gate = limiter->acquire({});
  auto none = plain.generate_image("a cat", stopped());
  ASSERT_TRUE(none.has_value()) << "no permit asked for when the inner client makes no images";
  EXPECT_FALSE(none->has_value());
  gate.reset();

  const LimitedClient painter(std::make_shared<FixedClient>(ModelReply{}, true), limiter);
  EXPECT_TRUE(painter.generates_images());
  EXPECT_TRUE(is_cancelled(painter.generate_image("a cat", stopped()).error()));
  auto image = painter.generate_image("a cat", {});
  ASSERT_TRUE(image.has_value() && image->has_value());
  // The first search, the gate and the finished picture; the two cancelled calls are not counted.
  EXPECT_EQ(limiter->snapshot().started, 3U);
}

TEST_F(CapacityLimiterTest, BindKeepsTheLimiter) {
  auto limiter = make({1, 0, 0});
  auto inner = std::make_shared<FixedClient>(ModelReply{});
  const LimitedClient client(inner, limiter);

  EXPECT_EQ(client.bind("chat/1").value(), nullptr) << "none passes through";

  inner->replacement = std::make_shared<FixedClient>(ModelReply{"bound", {}, {}});
  auto bound = client.bind("chat/1");
  ASSERT_TRUE(bound.has_value() && *bound);
  const auto* limited = dynamic_cast<const LimitedClient*>(bound->get());
  ASSERT_NE(limited, nullptr);
  // The same limiter object, not an equal one: bound and unbound asks have to draw on one set of
  // permits.
  EXPECT_EQ(limited->limiter(), limiter);
  EXPECT_EQ((*bound)->ask("", {}, {}, {})->text, "bound");

  inner->bind_failure = provider_error("codex", "This account was removed. Choose an account in Models.");
  EXPECT_EQ(client.bind("chat/1").error(), *inner->bind_failure);
}

}  // namespace
}  // namespace qiv::model

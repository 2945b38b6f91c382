#include "qiv/ui/shell/bridge.hpp"

#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

namespace qiv::ui::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "s3cret";

// The window's thread, played by the test: posted tasks wait here until the
// test runs them.
class WindowThread {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Runs posted tasks until `done` holds; false after 20 s without it.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    return true;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

struct Seen {
  std::string method;
  Json params;
  CallStamp stamp;
};

class Bridge : public ::testing::Test {
 protected:
  Bridge()
      : bridge_(WindowBridge::Parts{
            .label = "main",
            .secret = std::string(kSecret),
            .call =
                [this](std::string_view method, Json params, const CallStamp& stamp, std::stop_token) -> CallResult {
                  {
                    std::lock_guard lock(mutex_);
                    calls_.push_back(Seen{std::string(method), params, stamp});
                  }
                  if (method == "fails") return std::unexpected("that went wrong");
                  return Json{{"echo", std::string(method)}};
                },
            .hub = hub_,
            .post =
                [this](std::function<void()> task) {
                  if (auto* hold = hold_posts_.load()) hold->wait();
                  window_.post(std::move(task));
                },
            .quit = [this] { ++quits_; },
            .deliver = [this](std::uint64_t id, std::string event) { delivered_.emplace_back(id, parse_json(event).value()); },
            .notify = [this](std::string title, std::string body) { notified_.emplace_back(title, body); },
            .computer = nullptr,
        }) {}

  std::vector<Seen> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  static std::string message(Json body) {
    body["secret"] = std::string(kSecret);
    return print_json(body);
  }

  std::shared_ptr<HostEventHub> hub_ = std::make_shared<HostEventHub>();
  WindowThread window_;
  std::mutex mutex_;
  std::vector<Seen> calls_;
  int quits_ = 0;
  // When set, a worker that posts waits here first.
  std::atomic<std::latch*> hold_posts_{nullptr};
  std::vector<std::pair<std::uint64_t, Json>> delivered_;
  std::vector<std::pair<std::string, std::string>> notified_;
  WindowBridge bridge_;
};

TEST_F(Bridge, ACallReachesTheHostStampedForThisWindowAndItsAnswerComesBack) {
  const struct {
    const char* method;
    std::string answer;
  } cases[] = {
      {"hello", R"({"ok":true,"result":{"echo":"hello"}})"},
      {"fails", R"({"ok":false,"error":"that went wrong"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::optional<std::string> answer;
    ASSERT_TRUE(bridge_.receive(
        message(Json{{"kind", "call"}, {"method", c.method}, {"params", {{"a", 1}, {"_dictation_owner", "web:x"}}}}),
        true, [&](std::string envelope) { answer = std::move(envelope); }));
    ASSERT_TRUE(window_.run_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.answer);
  }
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "hello");
  EXPECT_EQ(seen[0].stamp.dictation_owner, "window:main");
  // The window is the person's own.
  EXPECT_TRUE(seen[0].stamp.person);
  // The page's own `_` keys reach the host, which replaces them by the stamp.
  EXPECT_EQ(seen[0].params["a"], 1);
}

// The window's own Computer commands are answered by the window's program:
// this one has no Computer, so Stop answers that nothing was stopped.
TEST_F(Bridge, TheComputerCommandsAreTheWindowsOwnAndNeverReachTheHost) {
  const struct {
    const char* method;
    std::string answer;
  } cases[] = {
      {"qiv_computer_stop", R"({"ok":true,"result":{"stopped":null}})"},
      {"qiv_computer_check", R"({"ok":false,"error":"this app does not use the computer"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::optional<std::string> answer;
    ASSERT_TRUE(bridge_.receive(message(Json{{"kind", "call"}, {"method", c.method}}), true,
                                [&](std::string envelope) { answer = std::move(envelope); }));
    ASSERT_TRUE(window_.run_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.answer);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bridge, QuitIsAnsweredHereAndNeverReachesTheHost) {
  std::optional<std::string> answer;
  ASSERT_TRUE(bridge_.receive(message(Json{{"kind", "call"}, {"method", "quit"}}), true,
                              [&](std::string envelope) { answer = std::move(envelope); }));
  EXPECT_EQ(answer, R"({"ok":true,"result":null})");
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bridge, MessagesWithoutTheSecretOrFromAnotherPageAreRefusedUnanswered) {
  const struct {
    const char* name;
    std::string text;
    bool own_page;
  } cases[] = {
      {"no secret", R"({"kind":"call","method":"hello","params":{}})", true},
      {"wrong secret", R"({"secret":"guess!","kind":"call","method":"hello","params":{}})", true},
      {"secret as a number", R"({"secret":1,"kind":"call","method":"hello","params":{}})", true},
      {"right secret, not the app's page", message(Json{{"kind", "call"}, {"method", "hello"}}), false},
      {"quit from another page", message(Json{{"kind", "call"}, {"method", "quit"}}), false},
      {"not JSON", "hello", true},
      {"not an object", "[1]", true},
      {"unknown kind", message(Json{{"kind", "eval"}}), true},
      {"subscribe without an id", message(Json{{"kind", "subscribe"}}), true},
      {"notify from another page", message(Json{{"kind", "notify"}, {"title", "t"}}), false},
      {"notify without the secret", R"({"kind":"notify","title":"t","body":"b"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered = false;
    EXPECT_FALSE(bridge_.receive(c.text, c.own_page, [&](std::string) { answered = true; }));
    EXPECT_FALSE(answered);
  }
  bridge_.stop();
  bridge_.join();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(window_.waiting(), 0u);
}

TEST_F(Bridge, ANotificationIsHandedOnAndAnsweredAtOnce) {
  std::optional<std::string> answer;
  ASSERT_TRUE(bridge_.receive(message(Json{{"kind", "notify"}, {"title", "Done"}, {"body", "t1"}}), true,
                              [&](std::string envelope) { answer = std::move(envelope); }));
  EXPECT_EQ(answer, R"({"ok":true,"result":null})");
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0], (std::pair<std::string, std::string>{"Done", "t1"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Bridge, ASubscriptionGetsEveryEventInOrderAndAResyncAfterALag) {
  std::optional<std::string> answer;
  ASSERT_TRUE(bridge_.receive(message(Json{{"kind", "subscribe"}, {"id", 7}}), true,
                              [&](std::string envelope) { answer = std::move(envelope); }));
  EXPECT_EQ(answer, R"({"ok":true,"result":null})");
  for (int i = 0; i < 3; ++i) hub_->publish(Json{{"kind", "text"}, {"n", i}});
  ASSERT_TRUE(window_.run_until([&] { return delivered_.size() == 3; }));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered_[i].first, 7u);
    EXPECT_EQ(delivered_[i].second["n"], static_cast<int>(i));
    EXPECT_EQ(delivered_[i].second["seq"], i + 1);
  }

  // The worker is held on its next delivery, having taken at most one
  // event, while the hub moves more than a full ring past it.
  std::latch held(1);
  hold_posts_ = &held;
  for (std::size_t i = 0; i < HostEventHub::kKept + 10; ++i) hub_->publish(Json{{"kind", "flood"}});
  held.count_down();
  ASSERT_TRUE(window_.run_until([&] {
    return !delivered_.empty() && delivered_.back().second == Json{{"kind", "resync"}};
  }));
  hold_posts_ = nullptr;
  hub_->publish(Json{{"kind", "after"}});
  ASSERT_TRUE(window_.run_until([&] { return delivered_.back().second["kind"] == "after"; }));
  bridge_.stop();
  bridge_.join();
}

TEST_F(Bridge, EventsOfAPageThatWentAwayAreDropped) {
  ASSERT_TRUE(bridge_.receive(message(Json{{"kind", "subscribe"}, {"id", 1}}), true, [](std::string) {}));
  hub_->publish(Json{{"kind", "before"}});
  ASSERT_TRUE(window_.run_until([&] { return delivered_.size() == 1; }));
  bridge_.page_gone();
  hub_->publish(Json{{"kind", "after"}});
  ASSERT_TRUE(bridge_.receive(message(Json{{"kind", "subscribe"}, {"id", 2}}), true, [](std::string) {}));
  hub_->publish(Json{{"kind", "new page"}});
  ASSERT_TRUE(window_.run_until([&] { return delivered_.size() == 2; }));
  EXPECT_EQ(delivered_[1].first, 2u);
  EXPECT_EQ(delivered_[1].second["kind"], "new page");
  bridge_.stop();
  bridge_.join();
  window_.run_until([&] { return window_.waiting() == 0; });
  EXPECT_EQ(delivered_.size(), 2u);
}

}  // namespace
}  // namespace qiv::ui::shell

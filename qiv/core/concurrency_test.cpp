#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/broadcast.hpp"
#include "qiv/core/channel.hpp"
#include "qiv/core/limits.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/testing/eventually.hpp"

namespace qiv {
namespace {

using namespace std::chrono_literals;

// The hand-off points in these tests are counters the code under test
// exposes, not timing.
using qiv::testing::until;

// A token on which stop was requested before anyone waits on it.
std::stop_token stopped_token() {
  static const std::stop_source source = [] {
    std::stop_source s;
    s.request_stop();
    return s;
  }();
  return source.get_token();
}

// ---------------------------------------------------------------- waits

struct StopCase {
  const char* name;
  // Runs a wait that can only end by stop; returns true if it reported the stop.
  std::function<bool(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token)> wait;
};

TEST(WaitTest, StopFromAnotherThreadEndsABlockedWait) {
  const std::vector<StopCase> cases = {
      {"wait", [](auto& cv, auto& lock, std::stop_token st) { return !qiv::wait(cv, lock, st, [] { return false; }); }},
      {"wait_for", [](auto& cv, auto& lock, std::stop_token st) {
         return qiv::wait_for(cv, lock, st, 1h, [] { return false; }) == WaitStatus::stopped;
       }},
      {"wait_for without limit", [](auto& cv, auto& lock, std::stop_token st) {
         return qiv::wait_for(cv, lock, st, std::chrono::hours::max(), [] { return false; }) ==
                WaitStatus::stopped;
       }},
      {"wait_until", [](auto& cv, auto& lock, std::stop_token st) {
         return qiv::wait_until(cv, lock, st, std::chrono::system_clock::now() + 1h, [] { return false; }) ==
                WaitStatus::stopped;
       }},
      {"sleep_for", [](auto&, auto& lock, std::stop_token st) {
         lock.unlock();  // the sleep has its own lock; ours marks "about to block"
         return !qiv::sleep_for(1h, st);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable_any cv;
    std::atomic<bool> entered{false};
    bool reported_stop = false;
    std::jthread waiter([&](std::stop_token st) {
      std::unique_lock lock(m);
      entered = true;
      reported_stop = c.wait(cv, lock, st);
    });
    until([&] { return entered.load(); });
    { std::lock_guard lock(m); }  // the waiter has released m, so it is inside the wait
    waiter.request_stop();
    waiter.join();
    EXPECT_TRUE(reported_stop);
  }
}

TEST(WaitTest, OutcomeTable) {
  struct Case {
    const char* name;
    bool pred;
    std::stop_token stop;
    std::chrono::milliseconds timeout;
    WaitStatus expected;
  };
  const std::vector<Case> cases = {
      {"predicate already true", true, {}, 0ms, WaitStatus::ready},
      {"predicate wins over stop", true, stopped_token(), 1h, WaitStatus::ready},
      {"deadline passes", false, {}, 1ms, WaitStatus::timed_out},
      {"zero timeout", false, {}, 0ms, WaitStatus::timed_out},
      {"stopped before the call", false, stopped_token(), 1h, WaitStatus::stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    EXPECT_EQ(qiv::wait_for(cv, lock, c.stop, c.timeout, [&] { return c.pred; }), c.expected);
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_TRUE(qiv::sleep_for(0ms, {}));
  EXPECT_FALSE(qiv::sleep_for(1h, stopped_token()));
}

TEST(WaitTest, NotifiedPredicateEndsTheWait) {
  std::mutex m;
  std::condition_variable_any cv;
  bool flag = false;
  std::atomic<bool> entered{false};
  WaitStatus status{};
  std::jthread waiter([&](std::stop_token st) {
    std::unique_lock lock(m);
    entered = true;
    status = qiv::wait_for(cv, lock, st, 1h, [&] { return flag; });
  });
  until([&] { return entered.load(); });
  {
    std::lock_guard lock(m);
    flag = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(status, WaitStatus::ready);
}

// The waits on a std::condition_variable answer as those on
// condition_variable_any do, whichever way they end.
TEST(WaitTest, PlainConditionVariableOutcomes) {
  struct Case {
    const char* name;
    // Runs one wait on `cv`; `pred` is the condition it waits for.
    std::function<WaitStatus(std::condition_variable&, std::unique_lock<std::mutex>&, std::stop_token,
                             const std::function<bool()>&)>
        wait;
  };
  const std::vector<Case> waits = {
      {"wait", [](auto& cv, auto& lock, std::stop_token st, const auto& pred) {
         return qiv::wait(cv, lock, st, pred) ? WaitStatus::ready : WaitStatus::stopped;
       }},
      {"wait_for", [](auto& cv, auto& lock, std::stop_token st, const auto& pred) {
         return qiv::wait_for(cv, lock, st, 1h, pred);
       }},
      {"wait_for without limit", [](auto& cv, auto& lock, std::stop_token st, const auto& pred) {
         return qiv::wait_for(cv, lock, st, std::chrono::hours::max(), pred);
       }},
      {"wait_until", [](auto& cv, auto& lock, std::stop_token st, const auto& pred) {
         return qiv::wait_until(cv, lock, st, std::chrono::system_clock::now() + 1h, pred);
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    std::mutex m;
    std::condition_variable cv;
    {
      std::unique_lock lock(m);
      EXPECT_EQ(w.wait(cv, lock, stopped_token(), [] { return true; }), WaitStatus::ready);
      EXPECT_EQ(w.wait(cv, lock, stopped_token(), [] { return false; }), WaitStatus::stopped);
      EXPECT_TRUE(lock.owns_lock());
    }
    // Stopped from another thread while blocked, and notified while blocked.
    for (const bool by_stop : {true, false}) {
      bool flag = false;
      std::atomic<bool> entered{false};
      WaitStatus status{};
      bool held_after = false;
      std::jthread waiter([&](std::stop_token st) {
        std::unique_lock lock(m);
        entered = true;
        status = w.wait(cv, lock, st, [&] { return flag; });
        held_after = lock.owns_lock();
      });
      until([&] { return entered.load(); });
      if (by_stop) {
        { std::lock_guard lock(m); }
        waiter.request_stop();
      } else {
        {
          std::lock_guard lock(m);
          flag = true;
        }
        cv.notify_all();
      }
      waiter.join();
      EXPECT_EQ(status, by_stop ? WaitStatus::stopped : WaitStatus::ready);
      EXPECT_TRUE(held_after);
    }
  }
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  EXPECT_EQ(qiv::wait_for(cv, lock, {}, 1ms, [] { return false; }), WaitStatus::timed_out);
  EXPECT_EQ(qiv::wait_for(cv, lock, stopped_token(), 0ms, [] { return false; }), WaitStatus::stopped);
  std::stop_source never;
  EXPECT_EQ(qiv::wait_for(cv, lock, never.get_token(), 0ms, [] { return false; }), WaitStatus::timed_out);
}

// A stop that lands at any moment of the wait, even between its look at
// the stop and its block, wakes it; and a stop landing as the waiter is
// being woken for its predicate does not hang either side. Many rounds, the
// stop a little later each time, in waits of two seconds: a lost wake-up
// shows as a wait that outlasts its deadline after the stop (a woken one
// ends within milliseconds), a hang as a test that never ends.
TEST(WaitTest, AStopRacingTheWaitAlwaysEndsIt) {
  struct Case {
    const char* name;
    bool also_notified;  // the predicate comes true at the same time
  };
  for (const Case c : {Case{"stop alone", false}, Case{"stop and the predicate together", true}}) {
    SCOPED_TRACE(c.name);
    int lost = 0;
    for (int round = 0; round < 2000; ++round) {
      std::mutex m;
      std::condition_variable cv;
      bool flag = false;
      std::stop_source source;
      std::atomic<bool> go{false};
      std::jthread waiter([&] {
        std::unique_lock lock(m);
        go = true;
        (void)qiv::wait_for(cv, lock, source.get_token(), 2s, [&] { return flag; });
      });
      while (!go.load()) std::this_thread::yield();
      const auto stop_at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(50 * (round % 200));
      while (std::chrono::steady_clock::now() < stop_at) {
      }
      std::jthread notifier;
      if (c.also_notified) {
        notifier = std::jthread([&] {
          {
            std::lock_guard lock(m);
            flag = true;
          }
          cv.notify_all();
        });
      }
      const auto stopped_at = std::chrono::steady_clock::now();
      source.request_stop();
      waiter.join();
      if (std::chrono::steady_clock::now() - stopped_at >= 2s) ++lost;
    }
    EXPECT_EQ(lost, 0);
  }
}

// ---------------------------------------------------------------- channel

TEST(ChannelTest, CloseRefusesSendsButDrainsQueuedValues) {
  Channel<int> ch;
  EXPECT_TRUE(ch.send(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_TRUE(ch.send(3));
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_TRUE(ch.closed());

  EXPECT_EQ(ch.recv({}), 1);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.recv({}), 3);
  EXPECT_EQ(ch.recv({}), std::nullopt);  // closed and drained: does not block
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(ChannelTest, TryRecvOnEmptyOpenChannel) {
  Channel<int> ch;
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  EXPECT_FALSE(ch.closed());
}

TEST(ChannelTest, StoppedRecvTakesNothing) {
  Channel<int> ch;
  EXPECT_EQ(ch.recv(stopped_token()), std::nullopt);
  ch.send(7);
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.recv({}), 7);
}

TEST(ChannelTest, BlockedRecvEndsOnValueCloseOrStop) {
  enum class End { value, close, stop };
  struct Case {
    const char* name;
    End end;
    std::optional<int> expected;
  };
  const std::vector<Case> cases = {
      {"value", End::value, 42},
      {"close", End::close, std::nullopt},
      {"stop", End::stop, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch;
    std::latch started(1);
    std::optional<int> got = -1;
    std::jthread rx([&](std::stop_token st) {
      started.count_down();
      got = ch.recv(st);
    });
    started.wait();
    switch (c.end) {
      case End::value: ch.send(42); break;
      case End::close: ch.close(); break;
      case End::stop: rx.request_stop(); break;
    }
    rx.join();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ChannelTest, ManyProducersManyConsumersDeliverEachValueOnceInSenderOrder) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  Channel<std::pair<int, int>> ch;
  std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c](std::stop_token st) {
        while (auto v = ch.recv(st)) received[c].push_back(*v);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ch.send({p, i});
        });
      }
    }
    ch.close();
  }

  std::vector<int> count(kProducers, 0);
  for (const auto& mine : received) {
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : mine) {
      EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
      last[p] = i;
      ++count[p];
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kPerProducer);
}

// ---------------------------------------------------------------- broadcast

TEST(BroadcastTest, SlowReceiverLearnsHowManyItMissedThenGetsTheNewest) {
  Broadcast<int> tx(4);
  auto blocking = tx.subscribe();
  auto polling = tx.subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.send(i));

  EXPECT_EQ(blocking.recv({}), (BroadcastRecv<int>(recv::Lagged{6})));
  EXPECT_EQ(polling.try_recv(), (BroadcastTryRecv<int>(recv::Lagged{6})));
  for (int i = 6; i < 10; ++i) {
    EXPECT_EQ(blocking.recv({}), BroadcastRecv<int>(i));
    EXPECT_EQ(polling.try_recv(), BroadcastTryRecv<int>(i));
  }
  EXPECT_EQ(polling.try_recv(), BroadcastTryRecv<int>(recv::Empty{}));
}

// With a weight budget the channel keeps what fits it, newest first, and a
// receiver left behind learns how many it lost, as past the capacity.
TEST(BroadcastTest, AWeightBudgetKeepsOnlyTheNewestValuesThatFitIt) {
  struct Case {
    std::string name;
    std::vector<std::size_t> weights;  // of the values 1, 2, 3 ... in turn
    std::uint64_t missed;              // of a receiver from the start
  };
  const std::vector<Case> cases = {
      {"all fit", {30, 30, 40}, 0},
      {"the oldest goes first", {30, 30, 30, 30}, 1},
      {"a heavy one pushes out several", {10, 10, 10, 90}, 2},
      {"one past the budget is still kept alone", {10, 150}, 1},
      {"the capacity still counts", {1, 1, 1, 1, 1, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcast<int> tx(4, 100);
    auto rx = tx.subscribe();
    for (std::size_t i = 0; i < c.weights.size(); ++i) tx.send(static_cast<int>(i + 1), c.weights[i]);
    if (c.missed > 0) {
      EXPECT_EQ(rx.try_recv(), (BroadcastTryRecv<int>(recv::Lagged{c.missed})));
    }
    for (auto v = static_cast<int>(c.missed) + 1; v <= static_cast<int>(c.weights.size()); ++v) {
      EXPECT_EQ(rx.try_recv(), BroadcastTryRecv<int>(v));
    }
    EXPECT_EQ(rx.try_recv(), BroadcastTryRecv<int>(recv::Empty{}));
  }
}

TEST(BroadcastTest, EachReceiverSeesEveryValueSentAfterItSubscribed) {
  Broadcast<std::string> tx(8);
  EXPECT_TRUE(tx.send("before anyone listens"));
  auto early = tx.subscribe();
  tx.send("a");
  auto late = tx.subscribe();
  tx.send("b");

  EXPECT_EQ(early.try_recv(), BroadcastTryRecv<std::string>("a"));
  EXPECT_EQ(early.try_recv(), BroadcastTryRecv<std::string>("b"));
  EXPECT_EQ(late.try_recv(), BroadcastTryRecv<std::string>("b"));
  EXPECT_EQ(late.try_recv(), BroadcastTryRecv<std::string>(recv::Empty{}));
}

TEST(BroadcastTest, CloseDeliversWhatIsKeptThenClosed) {
  Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  tx.close();
  EXPECT_FALSE(tx.send(5));

  EXPECT_EQ(rx.recv({}), BroadcastRecv<int>(recv::Lagged{3}));
  EXPECT_EQ(rx.recv({}), BroadcastRecv<int>(3));
  EXPECT_EQ(rx.recv({}), BroadcastRecv<int>(4));
  EXPECT_EQ(rx.recv({}), BroadcastRecv<int>(recv::Closed{}));
  EXPECT_EQ(rx.try_recv(), BroadcastTryRecv<int>(recv::Closed{}));
  EXPECT_EQ(tx.subscribe().try_recv(), BroadcastTryRecv<int>(recv::Closed{}));
}

TEST(BroadcastTest, BlockedRecvEndsOnValueDestructionOrStop) {
  enum class End { value, destroy, stop };
  struct Case {
    const char* name;
    End end;
    BroadcastRecv<int> expected;
  };
  const std::vector<Case> cases = {
      {"value", End::value, 9},
      {"sender destroyed", End::destroy, recv::Closed{}},
      {"stop", End::stop, recv::Stopped{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = std::make_unique<Broadcast<int>>(4);
    auto rx = tx->subscribe();
    std::latch started(1);
    BroadcastRecv<int> got = -1;
    std::jthread t([&](std::stop_token st) {
      started.count_down();
      got = rx.recv(st);
    });
    started.wait();
    switch (c.end) {
      case End::value: tx->send(9); break;
      case End::destroy: tx.reset(); break;
      case End::stop: t.request_stop(); break;
    }
    t.join();
    EXPECT_EQ(got, c.expected);
  }
}

// A value is held only while some receiver has still to take it: the last
// taker, a receiver going away or nobody listening lets it go, while a copy
// of a receiver still holds what it has to take.
TEST(BroadcastTest, AValueIsLetGoOnceEveryReceiverHasTakenIt) {
  using Value = std::shared_ptr<const int>;
  Broadcast<Value> tx(8);
  std::weak_ptr<const int> unheard;
  {
    auto v = std::make_shared<const int>(0);
    unheard = v;
    tx.send(std::move(v));
  }
  EXPECT_TRUE(unheard.expired()) << "sent while nobody listens";

  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto sent = std::make_shared<const int>(1);
  const std::weak_ptr<const int> one = sent;
  tx.send(std::move(sent));
  ASSERT_TRUE(std::holds_alternative<Value>(a.try_recv()));
  EXPECT_FALSE(one.expired()) << "b has yet to take it";
  ASSERT_TRUE(std::holds_alternative<Value>(b.try_recv()));
  EXPECT_TRUE(one.expired());

  tx.send(std::make_shared<const int>(2));
  std::weak_ptr<const int> two;
  {
    auto copy = std::optional<BroadcastReceiver<Value>>(b);  // at b's place, before 2
    ASSERT_TRUE(std::holds_alternative<Value>(a.try_recv()));
    auto r = b.try_recv();
    ASSERT_TRUE(std::holds_alternative<Value>(r));
    two = std::get<Value>(r);
    r = {};
    EXPECT_FALSE(two.expired()) << "the copy has yet to take it";
  }
  EXPECT_TRUE(two.expired()) << "the copy went away";

  tx.send(std::make_shared<const int>(3));
  ASSERT_TRUE(std::holds_alternative<Value>(a.try_recv()));
  std::weak_ptr<const int> three;
  {
    auto moved = std::move(b);
    auto r = moved.try_recv();
    ASSERT_TRUE(std::holds_alternative<Value>(r));
    EXPECT_EQ(*std::get<Value>(r), 3);
    three = std::get<Value>(r);
  }
  EXPECT_TRUE(three.expired());

  tx.send(std::make_shared<const int>(4));
  auto r = a.try_recv();
  ASSERT_TRUE(std::holds_alternative<Value>(r));
  EXPECT_EQ(*std::get<Value>(r), 4);
  EXPECT_TRUE(std::holds_alternative<recv::Empty>(a.try_recv()));
}

TEST(BroadcastTest, ReceiversWaitingTogetherAllWakeForEachValue) {
  constexpr int kValues = 200, kReceivers = 3;
  Broadcast<int> tx(kValues);  // room for everything: no receiver may lag
  std::vector<BroadcastReceiver<int>> rxs;
  for (int r = 0; r < kReceivers; ++r) rxs.push_back(tx.subscribe());
  std::vector<std::vector<int>> got(kReceivers);
  std::atomic<int> taken{0};
  // Lock-step: each value is sent only once every receiver has the previous
  // one and has gone back to waiting. Neither close nor stop ends these
  // receivers, so one left asleep while a value is kept for it hangs the test.
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      for (int n = 0; n < kValues; ++n) {
        auto v = rxs[r].recv({});
        auto* i = std::get_if<int>(&v);
        if (i == nullptr) return;
        got[r].push_back(*i);
        ++taken;
      }
    });
  }
  for (int i = 0; i < kValues; ++i) {
    until([&] { return taken.load() == i * kReceivers; });
    tx.send(i);
  }
  for (auto& t : threads) t.join();
  std::vector<int> all(kValues);
  for (int i = 0; i < kValues; ++i) all[i] = i;
  for (const auto& g : got) EXPECT_EQ(g, all);
}

// ---------------------------------------------------------------- one-shot

TEST(OneShotTest, LateWaiterGetsTheFirstValue) {
  OneShot<std::string> shot;
  EXPECT_EQ(shot.try_get(), std::nullopt);
  EXPECT_TRUE(shot.set("first"));
  EXPECT_FALSE(shot.set("second"));

  std::optional<std::string> a, b;
  std::jthread([&](std::stop_token st) { a = shot.wait(st); }).join();
  std::jthread([&](std::stop_token st) { b = shot.wait(st); }).join();
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "first");
  EXPECT_EQ(shot.try_get(), "first");
}

TEST(OneShotTest, WaitersBlockedBeforeSetAllReceiveIt) {
  OneShot<int> shot;
  std::latch started(3);
  std::vector<std::optional<int>> got(3);
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, i](std::stop_token st) {
        started.count_down();
        got[i] = shot.wait(st);
      });
    }
    started.wait();
    shot.set(5);
  }
  for (const auto& g : got) EXPECT_EQ(g, 5);
}

TEST(OneShotTest, StopEndsABlockedWait) {
  OneShot<int> shot;
  Completion done;
  std::latch started(2);
  std::optional<int> value = 1;
  bool completed = true;
  std::stop_source stop;
  std::jthread a([&] {
    started.count_down();
    value = shot.wait(stop.get_token());
  });
  std::jthread b([&] {
    started.count_down();
    completed = done.wait(stop.get_token());
  });
  started.wait();
  stop.request_stop();
  a.join();
  b.join();
  EXPECT_EQ(value, std::nullopt);
  EXPECT_FALSE(completed);
  EXPECT_FALSE(shot.is_set());
}

TEST(OneShotTest, CompletionSignalsOnceAndStaysSet) {
  Completion done;
  EXPECT_FALSE(done.is_set());
  bool before = false;
  std::latch started(1);
  std::jthread waiter([&](std::stop_token st) {
    started.count_down();
    before = done.wait(st);
  });
  started.wait();
  EXPECT_TRUE(done.set());
  EXPECT_FALSE(done.set());
  waiter.join();
  EXPECT_TRUE(before);
  EXPECT_TRUE(done.wait(stopped_token()));  // set wins over stop
}

// A waiter for work on another thread gets an answer however the body ends:
// its own, or the fallback when it throws or is never run.
TEST(OneShotTest, SetOnDropAnswersAWaiterWhoseBodyThrowsOrNeverRuns) {
  using Answer = std::string;
  auto run = [](auto how) {
    auto done = std::make_shared<OneShot<Answer>>();
    ThreadSet set;
    if (how == 2) set.shutdown();  // spawn refuses, dropping the body unrun
    set.spawn("qiv-answer", [answer = SetOnDrop<Answer>(done, "dropped"), how](std::stop_token) {
      if (how == 1) throw std::runtime_error("boom");
      (*answer).set("answered");
    });
    return done->wait(std::stop_token{}).value_or("no answer");
  };
  EXPECT_EQ(run(0), "answered");
  EXPECT_EQ(run(1), "dropped");
  EXPECT_EQ(run(2), "dropped");
}

// ---------------------------------------------------------------- semaphore and mutex

// Queues `n` waiters one after another (each observably queued before the next
// starts), then releases `held` and returns the order in which they got in.
template <typename Acquire, typename Waiting, typename Guard>
std::vector<int> order_of_entry(int n, Acquire acquire, Waiting waiting, Guard held) {
  std::mutex m;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < n; ++i) {
    waiters.emplace_back([&, i](std::stop_token st) {
      auto g = acquire(st);
      if (!g) return;
      std::lock_guard lock(m);
      order.push_back(i);
    });
    until([&] { return waiting() == static_cast<std::size_t>(i + 1); });
  }
  held.release();
  for (auto& w : waiters) w.join();
  return order;
}

TEST(SemaphoreTest, WaitersEnterInArrivalOrder) {
  Semaphore sem(1);
  auto held = sem.acquire({});
  ASSERT_TRUE(held);
  auto order = order_of_entry(
      6, [&](std::stop_token st) { return sem.acquire(st); }, [&] { return sem.waiting(); },
      std::move(*held));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(CancellableMutexTest, WaitersEnterInArrivalOrder) {
  CancellableMutex mutex;
  auto held = mutex.acquire({});
  ASSERT_TRUE(held);
  EXPECT_TRUE(mutex.locked());
  EXPECT_FALSE(mutex.try_acquire());
  auto order = order_of_entry(
      6, [&](std::stop_token st) { return mutex.acquire(st); }, [&] { return mutex.waiting(); },
      std::move(*held));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(mutex.locked());
}

TEST(SemaphoreTest, SmallLaterRequestDoesNotOvertakeBigEarlierOne) {
  Semaphore sem(2);
  auto first = sem.acquire({});
  auto second = sem.acquire({});
  ASSERT_TRUE(first && second);

  std::mutex m;
  std::vector<char> order;
  auto record = [&](char who) {
    std::lock_guard lock(m);
    order.push_back(who);
  };
  std::jthread big([&](std::stop_token st) {
    if (auto g = sem.acquire(st, 2)) record('B');
  });
  until([&] { return sem.waiting() == 1; });
  std::jthread small([&](std::stop_token st) {
    if (auto g = sem.acquire(st, 1)) record('s');
  });
  until([&] { return sem.waiting() == 2; });

  first->release();
  EXPECT_EQ(sem.available(), 1u);  // one free, but the head of the line needs two
  EXPECT_EQ(sem.waiting(), 2u);
  EXPECT_FALSE(sem.try_acquire(1));  // no overtaking from outside the line either

  second.reset();
  big.join();
  small.join();
  EXPECT_EQ(order, (std::vector<char>{'B', 's'}));
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SemaphoreTest, AbandonedWaitAtTheHeadLetsTheNextOneIn) {
  Semaphore sem(2);
  auto first = sem.acquire({});
  auto second = sem.acquire({});

  std::optional<Semaphore::Guard> big_got;
  std::stop_source big_stop;
  std::jthread big([&] { big_got = sem.acquire(big_stop.get_token(), 2); });
  until([&] { return sem.waiting() == 1; });

  Completion small_in;
  Completion small_release;
  std::jthread small([&](std::stop_token st) {
    if (auto g = sem.acquire(st, 1)) {
      small_in.set();
      small_release.wait(st);
    }
  });
  until([&] { return sem.waiting() == 2; });

  first->release();
  big_stop.request_stop();
  big.join();
  EXPECT_FALSE(big_got);
  // Granted by the abandoning thread before its acquire returned.
  ASSERT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 0u);  // the freed permit went to the small waiter
  EXPECT_TRUE(small_in.wait({}));

  small_release.set();
  small.join();
  second->release();
  EXPECT_EQ(sem.available(), 2u);  // nothing leaked by the abandoned wait
}

TEST(SemaphoreTest, StopEndsABlockedAcquireOfEitherKind) {
  Semaphore sem(0);
  CancellableMutex mutex;
  auto held = mutex.acquire({});
  bool sem_got = true, mutex_got = true;
  std::stop_source stop;
  std::jthread a([&] { sem_got = sem.acquire(stop.get_token()).has_value(); });
  std::jthread b([&] { mutex_got = mutex.acquire(stop.get_token()).has_value(); });
  until([&] { return sem.waiting() == 1 && mutex.waiting() == 1; });
  stop.request_stop();
  a.join();
  b.join();
  EXPECT_FALSE(sem_got);
  EXPECT_FALSE(mutex_got);
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.locked());  // still ours
}

TEST(SemaphoreTest, ADeadlineEndsAWaitAndWithdrawsItsPlace) {
  CancellableMutex mutex;
  auto held = mutex.acquire({});
  EXPECT_FALSE(mutex.acquire_until({}, std::chrono::steady_clock::now() + 1ms));
  EXPECT_EQ(mutex.waiting(), 0u);
  held->release();
  EXPECT_TRUE(mutex.acquire_until({}, std::chrono::steady_clock::now()));  // free: no wait needed
}

TEST(SemaphoreTest, StoppedCallerGetsNothingEvenWhenPermitsAreFree) {
  Semaphore sem(3);
  EXPECT_FALSE(sem.acquire(stopped_token()));
  EXPECT_EQ(sem.available(), 3u);
}

TEST(SemaphoreTest, GuardsCountPermitsAndReleaseOnAnyThread) {
  Semaphore sem(5);
  auto three = sem.try_acquire(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->permits(), 3u);
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_FALSE(sem.try_acquire(3));

  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  *three = std::move(*two);  // the three held permits go back, the two move over
  EXPECT_EQ(sem.available(), 3u);

  std::jthread([g = std::move(*three)]() mutable { g.release(); }).join();
  EXPECT_EQ(sem.available(), 5u);
  two.reset();  // moved-from guards hold nothing
  EXPECT_EQ(sem.available(), 5u);
}

TEST(SemaphoreTest, GuardsMayOutliveTheirSemaphore) {
  std::optional<Semaphore::Guard> permit;
  std::optional<CancellableMutex::Guard> held;
  {
    Semaphore sem(2);
    permit = sem.try_acquire(2);
    CancellableMutex mutex;
    held = mutex.try_acquire();
  }
  ASSERT_TRUE(permit && held);
  permit->release();  // returns to a line nobody waits in: no use after free
  held.reset();
}

TEST(SemaphoreTest, CloseWakesEveryWaiterRefusedAndRefusesLaterCalls) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  // Each waiter is released by the latch just before it asks; whether it is
  // already in line when the close comes or asks just after, the answer is
  // the same, and a waiter the close failed to wake would hang the join.
  constexpr int kWaiters = 4;
  std::latch asking(kWaiters);
  std::vector<std::optional<Semaphore::Refused>> refused(kWaiters);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i](std::stop_token st) {
      asking.count_down();
      auto got = sem.acquire_or_refused(st, i % 2 == 0 ? 1 : 2);
      if (!got) refused[i] = got.error();
    });
  }
  asking.wait();
  sem.close();
  for (auto& w : waiters) w.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(refused[i], Semaphore::Refused::closed) << "waiter " << i;
  EXPECT_TRUE(sem.closed());
  EXPECT_EQ(sem.waiting(), 0u);

  held->release();  // a guard handed out before the close still gives its permit back
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire()) << "free permits are refused once closed";
  EXPECT_FALSE(sem.acquire({}));
  auto both = sem.acquire_or_refused(stopped_token());
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), Semaphore::Refused::closed) << "a close beats a stop";
}

TEST(SemaphoreTest, AStopIsToldApartFromAClose) {
  Semaphore sem(0);
  auto got = sem.acquire_or_refused(stopped_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Semaphore::Refused::stopped);
  EXPECT_FALSE(sem.closed());
}

// ---------------------------------------------------------------- poisoned locks

struct Counter {
  int value = 0;
};

TEST(GuardedDeathTest, FailedHolderPoisonsTheLockAndTheNextLockIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Guarded<Counter> state("test state");
  { state.lock()->value = 1; }
  EXPECT_FALSE(state.poisoned());

  EXPECT_THROW(
      {
        auto s = state.lock();
        s->value = 2;
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(state.poisoned());
  EXPECT_DEATH((void)state.lock(), "lock poisoned: test state");
}

TEST(GuardedTest, LockTakenAndReleasedDuringUnwindingIsNotPoisoned) {
  Guarded<Counter> state("counter");
  struct TouchesStateOnUnwind {
    Guarded<Counter>& state;
    ~TouchesStateOnUnwind() { ++state.lock()->value; }
  };
  try {
    TouchesStateOnUnwind touch{state};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.poisoned());
  EXPECT_EQ(state.lock()->value, 1);
}

TEST(GuardedTest, ExceptionHandledInsideTheLockDoesNotPoison) {
  Guarded<Counter> state("counter", Counter{41});
  {
    auto s = state.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      ++s->value;
    }
  }
  EXPECT_FALSE(state.poisoned());
  EXPECT_EQ(state.lock()->value, 42);
}

// ---------------------------------------------------------------- threads

TEST(ThreadsTest, ShutdownStopsAndJoinsLoopingThreads) {
  constexpr int kThreads = 4;
  std::atomic<int> exited{0};
  std::latch started(kThreads);
  ThreadSet set;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(set.spawn("qiv-loop-" + std::to_string(i), [&](std::stop_token st) {
      started.count_down();
      while (!st.stop_requested()) qiv::sleep_for(1h, st);
      ++exited;
    }));
  }
  started.wait();
  EXPECT_EQ(set.running(), static_cast<std::size_t>(kThreads));
  set.shutdown();
  EXPECT_EQ(exited.load(), kThreads);
  EXPECT_EQ(set.running(), 0u);
  EXPECT_FALSE(set.spawn("qiv-late", [](std::stop_token) {}));
  set.shutdown();  // again: nothing left to do
}

TEST(ThreadsTest, ThreadsMaySpawnIntoTheirSetWhileItShutsDown) {
  ThreadSet set;
  OneShot<bool> spawned;
  std::latch started(1);
  set.spawn("qiv-spawner", [&](std::stop_token st) {
    started.count_down();
    qiv::sleep_for(1h, st);
    spawned.set(set.spawn("qiv-child", [](std::stop_token) {}).has_value());
  });
  started.wait();
  set.shutdown();
  EXPECT_EQ(spawned.try_get(), false);
}

TEST(ThreadsTest, OwnStopSourceStopsOneThreadOnly) {
  ThreadSet set;
  Completion a_done, b_done;
  std::latch started(2);
  auto a = set.spawn("qiv-a", [&](std::stop_token st) {
    started.count_down();
    qiv::sleep_for(1h, st);
    a_done.set();
  });
  set.spawn("qiv-b", [&](std::stop_token st) {
    started.count_down();
    qiv::sleep_for(1h, st);
    b_done.set();
  });
  started.wait();
  ASSERT_TRUE(a);
  a->request_stop();
  EXPECT_TRUE(a_done.wait({}));
  EXPECT_FALSE(b_done.is_set());
  set.shutdown();
  EXPECT_TRUE(b_done.is_set());
}

TEST(ThreadsTest, FailingThreadEndsAloneAndTheSetStillShutsDown) {
  ThreadSet set;
  Completion sibling_stopped;
  set.spawn("qiv-throws", [](std::stop_token) { throw std::runtime_error("boom"); });
  set.spawn("qiv-throws-int", [](std::stop_token) { throw 7; });
  set.spawn("qiv-sibling", [&](std::stop_token st) {
    qiv::sleep_for(1h, st);
    sibling_stopped.set();
  });
  set.shutdown();
  EXPECT_TRUE(sibling_stopped.is_set());
}

TEST(ThreadsTest, ThreadCarriesItsNameCutToFifteenBytes) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"qiv-short", "qiv-short"},
      {"qiv-exactly-15b", "qiv-exactly-15b"},
      {"qiv-a-much-longer-name", "qiv-a-much-long"},
      // "é" takes bytes 15 and 16: cut before it rather than through it.
      {"qiv-fourteen-x\xC3\xA9yz", "qiv-fourteen-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot<std::string> seen;
    {
      Thread t = spawn(c.name, [&](std::stop_token) {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        seen.set(buf);
      });
      EXPECT_EQ(t.name(), c.name);
    }
    EXPECT_EQ(seen.try_get(), c.expected);
  }
}

TEST(ThreadsTest, DestroyingAThreadStopsAndJoinsIt) {
  Completion finished;
  std::latch started(1);
  {
    Thread t = spawn("qiv-one", [&](std::stop_token st) {
      started.count_down();
      qiv::sleep_for(1h, st);
      finished.set();
    });
    started.wait();
  }
  EXPECT_TRUE(finished.is_set());
}

// ---------------------------------------------------------------- threads kept idle

// What a body saw of the thread it ran on.
struct Seen {
  pid_t tid = 0;
  std::string name;
  bool stopped = false;
};

Seen seen_here(const std::stop_token& stop) {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return Seen{.tid = static_cast<pid_t>(::gettid()), .name = buf, .stopped = stop.stop_requested()};
}

bool thread_alive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Waits until every body the set started has finished, so its thread waits
// idle for the next.
void until_idle(const ThreadSet& set) {
  until([&] { return set.running() == 0; }, "the set's bodies to finish");
}

// A body handed to a thread that ran another gets what a new thread would:
// its own stop token, untouched by the stops of the one before or by a stop
// of the set asked while the thread waited, and its own name; a body that
// threw leaves the thread fit for the next.
TEST(ThreadsTest, ReusedThreadGivesEachBodyAFreshStopTokenAndItsOwnName) {
  ThreadSet set;
  OneShot<Seen> first;
  std::latch release_first(1);
  auto first_stop = set.spawn("qiv-first-body", [&](std::stop_token st) {
    release_first.wait();
    first.set(seen_here(st));
    throw std::runtime_error("the first body fails");
  });
  ASSERT_TRUE(first_stop);
  first_stop->request_stop();
  release_first.count_down();
  until_idle(set);
  ASSERT_TRUE(first.try_get());
  EXPECT_TRUE(first.try_get()->stopped);
  set.request_stop();  // nothing runs: reaches no later body

  OneShot<Seen> second;
  Completion second_done;
  auto second_stop = set.spawn("qiv-second-body-long", [&](std::stop_token st) {
    second.set(seen_here(st));
    qiv::sleep_for(1h, st);
    second_done.set();
  });
  ASSERT_TRUE(second_stop);
  ASSERT_TRUE(second.wait({}));
  const Seen s = *second.try_get();
  EXPECT_EQ(s.tid, first.try_get()->tid);  // the same thread, kept
  EXPECT_EQ(s.name, "qiv-second-body");
  EXPECT_FALSE(s.stopped);
  first_stop->request_stop();  // the first body's source is not the second's
  EXPECT_FALSE(second_stop->stop_requested());
  EXPECT_EQ(set.running(), 1u);
  second_stop->request_stop();
  EXPECT_TRUE(second_done.wait({}));
  set.shutdown();
}

// Idle threads end on shutdown at once rather than after their idle wait,
// and the set holds none after it; bodies running beside them are stopped.
TEST(ThreadsTest, ShutdownEndsIdleThreadsAtOnce) {
  ThreadSet set;
  std::vector<pid_t> tids(3);
  std::latch ran(3);
  for (std::size_t i = 0; i < tids.size(); ++i) {
    set.spawn("qiv-idle-" + std::to_string(i), [&, i](std::stop_token st) {
      tids[i] = seen_here(st).tid;
      ran.count_down();
      ran.wait();  // all three at once, each on a thread of its own
    });
  }
  until_idle(set);
  Completion looping_stopped;
  set.spawn("qiv-looping", [&](std::stop_token st) {
    qiv::sleep_for(1h, st);
    looping_stopped.set();
  });
  for (pid_t tid : tids) EXPECT_TRUE(thread_alive(tid));
  const auto start = std::chrono::steady_clock::now();
  set.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kIdleThreadWait / 2);
  EXPECT_TRUE(looping_stopped.is_set());
  // A joined thread leaves the kernel's list a moment after it wakes its joiner.
  EXPECT_TRUE(qiv::testing::eventually([&] { return std::ranges::none_of(tids, thread_alive); }, 1s));
  EXPECT_FALSE(set.spawn("qiv-late", [](std::stop_token) {}));
}

// A body's stop callback runs on the thread that asks for the stop, and may
// call into the set there: neither a stop of the set nor its shutdown may
// hold the set's lock while it asks.
TEST(ThreadsTest, StopCallbacksOfBodiesMayCallIntoTheSet) {
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "request_stop");
    ThreadSet set;
    std::atomic<int> seen_running{-1};
    std::latch registered(1);
    set.spawn("qiv-callback", [&](std::stop_token st) {
      std::stop_callback on_stop(st, [&] { seen_running = static_cast<int>(set.running()); });
      registered.count_down();
      qiv::sleep_for(1h, st);
    });
    registered.wait();
    std::atomic<bool> asked{false};
    std::jthread asker([&] {
      by_shutdown ? set.shutdown() : set.request_stop();
      asked = true;
    });
    until([&] { return asked.load(); }, "a stop whose body's callback calls into the set");
    EXPECT_GE(seen_running.load(), 0);  // the callback ran, and got its answer
  }
}

// An idle program holds no thread for long: a kept thread ends once it has
// waited its idle time, those a burst leaves beyond the few kept end as they
// finish, and the set goes on starting new threads after.
TEST(ThreadsTest, IdleThreadsEndAfterTheirWaitAndOnlyAFewAreKept) {
  constexpr std::size_t kBurst = kIdleThreadsKept + 3;
  ThreadSet set;
  std::vector<pid_t> tids(kBurst);
  std::latch ran(static_cast<std::ptrdiff_t>(kBurst));
  for (std::size_t i = 0; i < kBurst; ++i) {
    set.spawn("qiv-burst", [&, i](std::stop_token st) {
      tids[i] = seen_here(st).tid;
      ran.count_down();
      ran.wait();
    });
  }
  until_idle(set);
  const auto alive = [&] { return std::ranges::count_if(tids, thread_alive); };
  EXPECT_TRUE(qiv::testing::eventually([&] { return alive() <= static_cast<std::ptrdiff_t>(kIdleThreadsKept); },
                                       kIdleThreadWait / 2))
      << alive() << " threads left";
  EXPECT_TRUE(qiv::testing::eventually([&] { return alive() == 0; }, kIdleThreadWait * 3))
      << alive() << " threads left";

  OneShot<pid_t> later;
  set.spawn("qiv-later", [&](std::stop_token st) { later.set(seen_here(st).tid); });
  ASSERT_TRUE(later.wait({}));
  EXPECT_TRUE(std::ranges::find(tids, *later.try_get()) == tids.end());
}

// The engine's tool runs keep their owner alive, so the last reference to a
// set (or a thread) can go on one of its own threads: that must not abort.
// What the detached thread touches after the test returns is owned by it.
struct SelfRelease {
  std::shared_ptr<ThreadSet> set;  // written before `handoff`, then the thread's
  Completion handoff;
  Completion own_stop_seen;
  Completion released;
};

TEST(ThreadsTest, LastOwnerOfASetMayLetGoOnOneOfItsThreads) {
  auto set = std::make_shared<ThreadSet>();
  auto shared = std::make_shared<SelfRelease>();
  Completion sibling_stopped;
  set->spawn("qiv-sibling", [&](std::stop_token st) {
    qiv::sleep_for(1h, st);
    sibling_stopped.set();
  });
  set->spawn("qiv-last-owner", [shared](std::stop_token st) {
    shared->handoff.wait({});
    shared->set.reset();  // ~ThreadSet here, on this thread
    if (st.stop_requested()) shared->own_stop_seen.set();
    shared->released.set();
  });
  shared->set = std::move(set);
  shared->handoff.set();
  EXPECT_TRUE(shared->released.wait({}));
  EXPECT_TRUE(shared->own_stop_seen.is_set());
  EXPECT_TRUE(sibling_stopped.is_set());  // the others were still joined
}

TEST(ThreadsTest, LastOwnerOfAThreadMayLetGoOnIt) {
  auto holder = std::make_shared<std::optional<Thread>>();
  auto shared = std::make_shared<SelfRelease>();
  *holder = spawn("qiv-self-owned", [holder, shared](std::stop_token st) {
    shared->handoff.wait({});
    holder->reset();  // ~Thread on its own thread
    if (st.stop_requested()) shared->own_stop_seen.set();
    shared->released.set();
  });
  holder.reset();
  shared->handoff.set();
  EXPECT_TRUE(shared->released.wait({}));
  EXPECT_TRUE(shared->own_stop_seen.is_set());
}

}  // namespace
}  // namespace qiv

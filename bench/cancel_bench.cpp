// One cancel waking 1,000 waiters: a cancel scope's cancel() with 1,000
// threads each waiting on a condition tied to the scope's stop token through
// qiv::wait, as the program's channels and signals wait, beside a bare
// condition variable's notify_all with 1,000 threads waiting on its flag.
// Each wake-up is timed from the wake-up call to the last waiter awake; the
// threads are made and joined outside the timing. The two take turns over
// rounds, the one going first changing each round, so the machine's other
// load weighs on both alike; the verdict is the median over the rounds of
// the scope's time over the bare one's, against its goal (at most 1.2), and
// the bench exits 1 when it misses.
//
//   build/release/bench/qiv_bench_cancel
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaiters = 1000;
constexpr int kRounds = 15;
constexpr int kWakesPerRound = 6;
constexpr double kGoal = 1.2;

// Makes the waiters, waits until each has started, then times `wake` until
// every waiter has counted itself awake. Seconds.
double time_wake(const std::function<void()>& wait, const std::function<void()>& wake) {
  std::atomic<int> started{0};
  std::atomic<int> awake{0};
  std::vector<std::jthread> waiters;
  waiters.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      started.fetch_add(1);
      wait();
      awake.fetch_add(1);
    });
  }
  while (started.load() < kWaiters) std::this_thread::yield();
  // Give the last ones time to reach their wait; one that has not is woken
  // at once by the state the wake leaves.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto began = Clock::now();
  wake();
  while (awake.load() < kWaiters) std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  waiters.clear();  // joined outside the timing
  return seconds;
}

double scope_wake() {
  auto scope = qiv::runtime::CancelScope::make();
  std::mutex mutex;
  std::condition_variable changed;
  return time_wake(
      [&] {
        std::unique_lock lock(mutex);
        // Nothing but the cancel ends this wait.
        (void)qiv::wait(changed, lock, scope->stop_token(), [] { return false; });
      },
      [&] { scope->cancel(); });
}

double bare_wake() {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  return time_wake(
      [&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return set; });
      },
      [&] {
        {
          std::lock_guard lock(mutex);
          set = true;
        }
        changed.notify_all();
      });
}

double total(double (*wake)()) {
  double sum = 0;
  for (int i = 0; i < kWakesPerRound; ++i) sum += wake();
  return sum;
}

}  // namespace

int main() {
  std::vector<double> ratios, scopes, bares;
  for (int round = 0; round < kRounds; ++round) {
    double scope = 0, bare = 0;
    if (round % 2 == 0) {
      scope = total(scope_wake);
      bare = total(bare_wake);
    } else {
      bare = total(bare_wake);
      scope = total(scope_wake);
    }
    scopes.push_back(scope / kWakesPerRound);
    bares.push_back(bare / kWakesPerRound);
    ratios.push_back(scope / bare);
  }
  const double ratio = qiv::bench::median(ratios);
  std::printf("cancel scope %.0f us, bare condition variable %.0f us a wake-up (medians of %d rounds of %d)\n",
              qiv::bench::median(scopes) * 1e6, qiv::bench::median(bares) * 1e6, kRounds, kWakesPerRound);
  char now[128];
  std::snprintf(now, sizeof now, "%.2fx (%.2f-%.2f, median of %d rounds)", ratio, std::ranges::min(ratios),
                std::ranges::max(ratios), kRounds);
  char goal[32];
  std::snprintf(goal, sizeof goal, "<= %.1fx", kGoal);
  return qiv::bench::print_verdict("cancel waking 1,000 waiting threads / a bare condition variable", now, goal,
                                   ratio <= kGoal)
             ? 0
             : 1;
}

// One cancel waking 1,000 waiters: a cancel scope's cancel() with 1,000
// threads in wait_cancelled, beside a bare condition variable's notify_all
// with 1,000 threads waiting on its flag. Each run times from the wake-up
// call to the last waiter awake; the threads are made and joined outside
// the timing. Prints the ratio of the two, the scope over the bare one.
//
//   build/release/bench/qiv_bench_cancel
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/per_run_reporter.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace {

constexpr int kWaiters = 1000;

// Makes the waiters, waits until each has started, then times `wake` until
// every waiter has counted itself awake.
template <typename Wait, typename Wake>
void time_wake(benchmark::State& state, Wait&& wait, Wake&& wake) {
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
  state.ResumeTiming();
  wake();
  while (awake.load() < kWaiters) std::this_thread::yield();
  state.PauseTiming();
  waiters.clear();  // joined outside the timing
  // The loop ends each iteration with its timer running; the next one
  // pauses it first thing.
  state.ResumeTiming();
}

void BM_CancelScope(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto scope = qiv::runtime::CancelScope::make();
    time_wake(state, [&] { (void)scope->wait_cancelled(std::stop_token{}); }, [&] { scope->cancel(); });
  }
}

void BM_BareConditionVariable(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
    time_wake(
        state,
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
}

BENCHMARK(BM_CancelScope)->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareConditionVariable)->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_CancelScope/iterations:30",
                                               "BM_BareConditionVariable/iterations:30");
  if (!ratio) return 0;  // filtered out
  std::printf("a cancel waking 1,000 waiters, scope / bare condition variable: %.2f\n", *ratio);
  return 0;
}

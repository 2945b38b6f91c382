// The cost a bench compares is the CPU its work takes, in rounds taken in
// turns: a wait beside the work, however long, changes nothing.
#include "bench/interleaved.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qiv::bench {
namespace {

// Runs on this thread until it has spent `seconds` of CPU time.
void spin(double seconds) {
  const double until = thread_cpu_seconds() + seconds;
  while (thread_cpu_seconds() < until) {
  }
}

TEST(InterleavedCost, MedianOfOddAndEvenCounts) {
  EXPECT_DOUBLE_EQ(median({3, 1, 2}), 2);
  EXPECT_DOUBLE_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_DOUBLE_EQ(median({}), 0);
}

TEST(InterleavedCost, ComparesCpuTimeNotTheWaitsBesideIt) {
  const struct {
    const char* name;
    std::function<void()> top;
    double low, high;
  } cases[] = {
      {"twice the work", [] { spin(0.002); }, 1.8, 2.2},
      {"the same work after a long wait", [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); spin(0.001); },
       0.9, 1.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cost = interleaved_cpu_cost(c.top, [] { spin(0.001); }, 5, 3);
    EXPECT_GE(cost.ratio, c.low);
    EXPECT_LE(cost.ratio, c.high);
    EXPECT_GE(cost.bottom_seconds, 0.001);
  }
}

TEST(InterleavedCost, TheCheckMissesOnMoreWorkAndOnAFailedCall) {
  const struct {
    const char* name;
    std::function<bool()> large;
    bool held;
  } cases[] = {
      {"the same work", [] { spin(0.0001); return true; }, true},
      {"twice the work", [] { spin(0.0002); return true; }, false},
      {"a call that failed", [] { spin(0.0001); return false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu_ratio_held(c.name, c.large, [] { spin(0.0001); return true; }, 1.5), c.held);
  }
}

}  // namespace
}  // namespace qiv::bench

// The cost a bench compares is the CPU its work takes, in rounds taken in
// turns: a wait beside the work, however long, changes nothing.
#include "bench/interleaved.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

TEST(InterleavedCost, WallClockRoundsTakeTurnsAndStopAtAFailedCall) {
  std::string order;
  std::vector<double> tops{2, 6, 3};
  std::size_t top_call = 0;
  const auto cost = interleaved_seconds(
      [&] {
        order += 't';
        return tops[top_call++];
      },
      [&] {
        order += 'b';
        return 1.0;
      },
      3);
  EXPECT_EQ(order, "tbbttb");
  ASSERT_TRUE(cost.has_value());
  EXPECT_DOUBLE_EQ(cost->ratio, 3);
  EXPECT_DOUBLE_EQ(cost->low, 2);
  EXPECT_DOUBLE_EQ(cost->high, 6);
  EXPECT_DOUBLE_EQ(cost->top_seconds, 3);
  EXPECT_DOUBLE_EQ(cost->bottom_seconds, 1);

  const struct {
    const char* name;
    double failed_at_second_round;  // what the third call, the first of the second round, answers
  } failures[] = {{"a call that answered nothing", 0}, {"a call that answered a failure", -1}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    int calls = 0;
    const auto call = [&] { return ++calls == 3 ? f.failed_at_second_round : 1.0; };
    const auto failed = interleaved_seconds(call, call, 4);
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(calls, 3);  // nothing runs after the failed call
  }
}

// The floor of each side is its own least round, which need not be the
// round of the least ratio nor the other side's least round.
TEST(InterleavedCost, EachSidesLeastRoundIsItsOwn) {
  const auto cost = interleaved_summary({4, 3, 5}, {1, 2, 5});
  EXPECT_DOUBLE_EQ(cost.low, 1);  // the third round's
  EXPECT_DOUBLE_EQ(cost.top_least_seconds, 3);
  EXPECT_DOUBLE_EQ(cost.bottom_least_seconds, 1);
  EXPECT_DOUBLE_EQ(cost.top_seconds, 4);

  const auto none = interleaved_summary({}, {});
  EXPECT_DOUBLE_EQ(none.top_least_seconds, 0);
  EXPECT_DOUBLE_EQ(none.bottom_least_seconds, 0);
}

// Calls of a round go in pairs whose order takes turns across the rounds,
// and a round compares the sums of its calls.
TEST(InterleavedCost, CallsOfARoundGoInPairsThatTakeTurnsAndAddUp) {
  std::string order;
  const std::vector<double> tops{1, 2, 6, 6, 3, 3};
  const auto side = [&](char name, std::size_t& calls) {
    return [&order, &calls, &tops, name] {
      order += name;
      return name == 't' ? tops[calls++] : 1.0;
    };
  };
  std::size_t top_calls = 0, bottom_calls = 0;
  const auto cost = interleaved_seconds(side('t', top_calls), side('b', bottom_calls), 3, 2);
  EXPECT_EQ(order, "tbbttbbttbbt");
  ASSERT_TRUE(cost.has_value());
  EXPECT_DOUBLE_EQ(cost->low, 1.5);
  EXPECT_DOUBLE_EQ(cost->ratio, 3);
  EXPECT_DOUBLE_EQ(cost->high, 6);
  EXPECT_DOUBLE_EQ(cost->bottom_seconds, 2);

  int calls = 0;
  const auto call = [&] { return ++calls == 4 ? -1.0 : 1.0; };
  EXPECT_FALSE(interleaved_seconds(call, call, 3, 2).has_value());
  EXPECT_EQ(calls, 4);  // the failed call is the last
}

// The mean over the calls, on the wall clock (a sleep counts), and a failed
// call ends the calls with the failure interleaved_seconds reads.
TEST(InterleavedCost, SecondsPerCallIsTheMeanAndStopsAtAFailedCall) {
  int calls = 0;
  const double each = seconds_per_call(4, [&] {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  EXPECT_EQ(calls, 4);
  EXPECT_GE(each, 0.005);
  EXPECT_LT(each, 0.5);

  calls = 0;
  EXPECT_EQ(seconds_per_call(4, [&] { return ++calls < 2; }), -1);
  EXPECT_EQ(calls, 2);
}

// The line a bench prints shows the spread beside the median, and the
// times of one call in milliseconds with the decimals asked for.
TEST(InterleavedCost, TheTextShowsTheSpreadAndBothTimes) {
  const InterleavedCost cost{.ratio = 1.25, .low = 1.1, .high = 1.5, .top_seconds = 0.0125, .bottom_seconds = 0.01};
  EXPECT_EQ(interleaved_text(cost, 11, 1), "1.25x (1.10-1.50, median of 11 rounds: 12.5 ms / 10.0 ms)");
  EXPECT_EQ(interleaved_text(cost, 41), "1.25x (1.10-1.50, median of 41 rounds: 12.500 ms / 10.000 ms)");
}

}  // namespace
}  // namespace qiv::bench

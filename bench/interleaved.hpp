// Two pieces of work measured in turns, so that a ratio of their costs
// follows the work and not the moment: the machine's other load, which
// comes and goes over seconds, weighs on both sides of every round alike.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qiv::bench {

// CPU seconds the calling thread has run. A wait (a sync, a lock held
// elsewhere) does not count, where it would in real time.
inline double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The middle value; of an even count, the mean of the two middle ones.
// None is 0.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct InterleavedCost {
  double ratio = 0;  // median over the rounds of top's cost over bottom's
  double low = 0;    // the least and the greatest of those ratios
  double high = 0;
  double top_seconds = 0;  // median seconds of one call of each, as the rounds timed them
  double bottom_seconds = 0;
  // The least round's seconds of each: the floor of an absolute time, which
  // the machine's other load only adds to.
  double top_least_seconds = 0;
  double bottom_least_seconds = 0;
};

// The rounds' costs of each side, one for each round in the same order,
// compared round by round.
inline InterleavedCost interleaved_summary(const std::vector<double>& tops, const std::vector<double>& bottoms) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < tops.size() && i < bottoms.size(); ++i) {
    if (bottoms[i] > 0) ratios.push_back(tops[i] / bottoms[i]);
  }
  const auto least = [](const std::vector<double>& values) { return values.empty() ? 0 : std::ranges::min(values); };
  InterleavedCost cost{.top_seconds = median(tops),
                       .bottom_seconds = median(bottoms),
                       .top_least_seconds = least(tops),
                       .bottom_least_seconds = least(bottoms)};
  if (ratios.empty()) return cost;
  const auto [low, high] = std::ranges::minmax(ratios);
  cost.ratio = median(ratios);
  cost.low = low;
  cost.high = high;
  return cost;
}

// Runs `top` and `bottom` `calls` times each in every one of `rounds`
// rounds, the one that goes first taking turns, and compares the CPU time
// of the calling thread that each spent in the same round.
inline InterleavedCost interleaved_cpu_cost(const std::function<void()> &top, const std::function<void()> &bottom,
                                            int rounds, int calls) {
  auto spend = [calls](const std::function<void()> &work) {
    const double start = thread_cpu_seconds();
    for (int i = 0; i < calls; ++i) work();
    return (thread_cpu_seconds() - start) / calls;
  };
  std::vector<double> tops, bottoms;
  for (int round = 0; round < rounds; ++round) {
    double t = 0, b = 0;
    if (round % 2 == 0) {
      t = spend(top);
      b = spend(bottom);
    } else {
      b = spend(bottom);
      t = spend(top);
    }
    tops.push_back(t);
    bottoms.push_back(b);
  }
  return interleaved_summary(tops, bottoms);
}

// Runs `top` and `bottom` `calls` times each in every one of `rounds`
// rounds, in pairs of one call of each, the one that goes first taking
// turns from pair to pair, and compares the seconds each side's calls
// answered in the same round: for work timed on the wall clock, as that of
// other threads and processes must be. Pairs, not a side's calls in a row,
// so that the machine's load of the moment weighs on both sides of a round
// alike. A call that answers 0 or less failed, and with it the comparison:
// none then.
inline std::optional<InterleavedCost> interleaved_seconds(const std::function<double()>& top,
                                                          const std::function<double()>& bottom, int rounds,
                                                          int calls = 1) {
  std::vector<double> tops, bottoms;
  int pair = 0;
  for (int round = 0; round < rounds; ++round) {
    double t = 0, b = 0;
    for (int call = 0; call < calls; ++call, ++pair) {
      double one_t = 0, one_b = 0;
      if (pair % 2 == 0) {
        one_t = top();
        one_b = one_t > 0 ? bottom() : 0;
      } else {
        one_b = bottom();
        one_t = one_b > 0 ? top() : 0;
      }
      if (one_t <= 0 || one_b <= 0) return std::nullopt;
      t += one_t;
      b += one_b;
    }
    tops.push_back(t);
    bottoms.push_back(b);
  }
  return interleaved_summary(tops, bottoms);
}

// Wall-clock seconds of one call of `work`, the mean of `calls` calls in a
// row; -1 when one answered false, as interleaved_seconds reads a failure.
inline double seconds_per_call(int calls, const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!work()) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// "RATIO (LOW-HIGH, median of ROUNDS rounds: TOP ms / BOTTOM ms)", the
// times with `digits` decimals: a cost as a bench prints it.
inline std::string interleaved_text(const InterleavedCost& cost, int rounds, int digits = 3) {
  char text[160];
  std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f, median of %d rounds: %.*f ms / %.*f ms)", cost.ratio, cost.low,
                cost.high, rounds, digits, cost.top_seconds * 1e3, digits, cost.bottom_seconds * 1e3);
  return text;
}

// Compares `top` with `bottom` on the wall clock as interleaved_seconds
// does and prints "`what`: RATIO (LOW-HIGH, ...)", or "`what`: a call
// failed"; none then.
inline std::optional<InterleavedCost> print_seconds_in_turns(const char* what, const std::function<double()>& top,
                                                             const std::function<double()>& bottom, int rounds) {
  const auto cost = interleaved_seconds(top, bottom, rounds);
  if (!cost) {
    std::printf("%s: a call failed\n", what);
  } else {
    std::printf("%s: %s\n", what, interleaved_text(*cost, rounds).c_str());
  }
  return cost;
}

// Compares `large` with `small` in 41 rounds of 20 calls of each, prints
// "`what` / beside 10: RATIO (LOW-HIGH, CPU time, ...)" and answers whether the
// ratio held `target`. A call that answers false fails the check.
inline bool cpu_ratio_held(const char *what, const std::function<bool()> &large, const std::function<bool()> &small,
                           double target) {
  constexpr int kRounds = 41;
  constexpr int kCalls = 20;
  bool failed = false;
  const auto cost = interleaved_cpu_cost([&] { failed |= !large(); }, [&] { failed |= !small(); }, kRounds, kCalls);
  if (failed) {
    std::printf("%s: a call failed\n", what);
    return false;
  }
  std::printf(
      "%s / beside 10: %.2f (%.2f-%.2f, CPU time, median of %d rounds: "
      "%.3f ms / %.3f ms; target <= %.2f)\n",
      what, cost.ratio, cost.low, cost.high, kRounds, cost.top_seconds * 1e3, cost.bottom_seconds * 1e3, target);
  return cost.ratio <= target;
}

}  // namespace qiv::bench

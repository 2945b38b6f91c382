// A console reporter that also keeps each benchmark's real time per
// iteration, so a bench can print the ratio of two of them in one run; and
// the same two pieces of work compared in rounds taken in turns.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"

namespace qiv::bench {

class PerRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    keep(runs);
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds of real time per iteration of each measured run, by benchmark
  // name; aggregates of repetitions and failed runs are left out.
  void keep(const std::vector<Run>& runs) {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations <= 0) continue;
      per_run[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }

  // The time per run of `numerator` over that of `denominator`; none when
  // either did not run.
  std::optional<double> ratio(const std::string& numerator, const std::string& denominator) const {
    const auto top = per_run.find(numerator);
    const auto bottom = per_run.find(denominator);
    if (top == per_run.end() || bottom == per_run.end() || bottom->second <= 0) return std::nullopt;
    return top->second / bottom->second;
  }

  std::map<std::string, double> per_run;
};

// Runs the benchmarks the command line selects, their times per run kept in
// `reporter`.
inline void run_benchmarks(int& argc, char** argv, PerRunReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

// Runs the benchmarks the command line selects and answers the time per run
// of `numerator` over that of `denominator`; none when either did not run.
inline std::optional<double> run_for_ratio(int& argc, char** argv, const std::string& numerator,
                                           const std::string& denominator) {
  PerRunReporter reporter;
  run_benchmarks(argc, argv, reporter);
  return reporter.ratio(numerator, denominator);
}

// The CPU time of `top`'s work over `bottom`'s in `rounds` rounds of `calls`
// calls of each, the one going first changing each round, printed as
// "`what`: RATIO (LOW-HIGH, median of ROUNDS rounds: ...) (CPU time; `goal`)".
// Each call answers its error or nothing; none when any failed.
inline std::optional<InterleavedCost> print_in_turns(const char* what,
                                                     const std::function<std::optional<std::string>()>& top,
                                                     const std::function<std::optional<std::string>()>& bottom,
                                                     int rounds, int calls, const char* goal) {
  std::optional<std::string> error;
  const auto call = [&error](const std::function<std::optional<std::string>()>& work) {
    if (auto failed = work(); failed && !error) error = std::move(failed);
  };
  const auto cost = interleaved_cpu_cost([&] { call(top); }, [&] { call(bottom); }, rounds, calls);
  if (error) {
    std::printf("%s: a call failed: %s\n", what, error->c_str());
    return std::nullopt;
  }
  std::printf("%s: %s (CPU time; %s)\n", what, interleaved_text(cost, rounds).c_str(), goal);
  return cost;
}

}  // namespace qiv::bench

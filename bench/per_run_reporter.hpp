// A console reporter that also keeps each benchmark's real time per
// iteration, so a bench can print the ratio of two of them in one run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qiv::bench {

class PerRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations > 0) per_run[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> per_run;
};

// Runs the benchmarks the command line selects and answers the time per run
// of `numerator` over that of `denominator`; none when either did not run.
inline std::optional<double> run_for_ratio(int& argc, char** argv, const std::string& numerator,
                                           const std::string& denominator) {
  benchmark::Initialize(&argc, argv);
  PerRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto top = reporter.per_run.find(numerator);
  const auto bottom = reporter.per_run.find(denominator);
  if (top == reporter.per_run.end() || bottom == reporter.per_run.end()) return std::nullopt;
  return top->second / bottom->second;
}

}  // namespace qiv::bench

// The ratio the benchmarks print compares time per iteration, whatever
// number of iterations each benchmark happened to run.
#include "bench/per_run_reporter.hpp"

#include <gtest/gtest.h>

namespace qiv::bench {
namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

// Leaves the run type and error flag at the library's defaults, a successful iteration run, so
// keep() drops such a run only when its iterations are zero.
BenchRun run_of(const std::string& name, benchmark::IterationCount iterations, double seconds) {
  BenchRun run;
  run.run_name.function_name = name;
  run.iterations = iterations;
  run.real_accumulated_time = seconds;
  return run;
}

TEST(PerRunReporter, RatioIsOfTimePerIteration) {
  // Half the pace: 1.0 s / 500 is 0.002 s, 4.0 s / 4000 is 0.001 s, ratio 2. With zero iterations
  // keep() stores no entry, so ratio() finds no bottom and answers none.
  const struct {
    const char* name;
    BenchRun top;
    BenchRun bottom;
    std::optional<double> ratio;
  } cases[] = {
      {"same pace, ten times the iterations", run_of("a", 1000, 1.0), run_of("b", 10000, 10.0), 1.0},
      {"half the pace", run_of("a", 500, 1.0), run_of("b", 4000, 4.0), 2.0},
      {"the bottom did not run", run_of("a", 500, 1.0), run_of("c", 0, 0.0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PerRunReporter reporter;
    reporter.keep({c.top, c.bottom});
    const auto ratio = reporter.ratio("a", c.bottom.run_name.function_name);
    // Stops here on a mismatch, so the expected value below is read only when it exists.
    ASSERT_EQ(ratio.has_value(), c.ratio.has_value());
    if (ratio) {
      EXPECT_DOUBLE_EQ(*ratio, *c.ratio);
    }
  }
}

TEST(PerRunReporter, AggregatesAndFailedRunsAreNotTimes) {
  PerRunReporter reporter;
  BenchRun mean = run_of("a", 100, 50.0);
  mean.run_type = BenchRun::RT_Aggregate;
  // The library appends this to an aggregate's benchmark name, so a kept mean would appear as
  // "a_mean".
  mean.aggregate_name = "mean";
  BenchRun failed = run_of("b", 100, 50.0);
  failed.error_occurred = true;
  reporter.keep({run_of("a", 100, 1.0), mean, failed});
  // 1.0 s over 100 iterations.
  EXPECT_DOUBLE_EQ(reporter.per_run.at("a"), 0.01);
  EXPECT_FALSE(reporter.per_run.contains("a_mean"));
  EXPECT_FALSE(reporter.per_run.contains("b"));
}

}  // namespace
}  // namespace qiv::bench

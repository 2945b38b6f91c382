// Recalculating a workbook: 20,000 rows of running totals (B_n holds
// SUM($A$1:An)) beside the same sums computed over the same values held in
// a flat array, measured in the same run (target: within 20 times), and a
// chain of 100,000 cells each reading the next (A1 reads A2, ...), which
// the evaluator walks with its own work stack rather than the thread's.
//
//   build/release/bench/qiv_bench_formula_recalc
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/per_run_reporter.hpp"
#include "qiv/files/cell_text.hpp"
#include "qiv/files/office/formula_eval.hpp"

namespace {

using namespace qiv::files;

constexpr std::uint32_t kRows = 20'000;
constexpr std::uint32_t kChain = 100'000;

double value_of_row(std::uint32_t r) { return static_cast<double>(r % 97) + 0.5; }

Workbook running_totals() {
  Workbook w;
  w.sheets.resize(1);
  w.sheets[0].name = "Sheet1";
  for (std::uint32_t r = 0; r < kRows; ++r) {
    w.sheets[0].cells[{r, 0}] = Cell{std::nullopt, cell_value::Number{value_of_row(r)}, {}};
    w.sheets[0].cells[{r, 1}] = Cell{"SUM($A$1:A" + std::to_string(r + 1) + ")", cell_value::Empty{}, {}};
  }
  return w;
}

void BM_RunningTotalsRecalculated(benchmark::State& state) {
  const Workbook original = running_totals();
  for (auto _ : state) {
    state.PauseTiming();
    Workbook w = original;
    state.ResumeTiming();
    recalculate_workbook(w);
    benchmark::DoNotOptimize(w);
  }
}

// The same sums, each over the same prefix of a flat array of doubles.
void BM_RunningTotalsFlatArray(benchmark::State& state) {
  std::vector<double> values(kRows);
  for (std::uint32_t r = 0; r < kRows; ++r) values[r] = value_of_row(r);
  std::vector<double> totals(kRows);
  for (auto _ : state) {
    for (std::uint32_t n = 0; n < kRows; ++n) {
      double sum = -0.0;
      for (std::uint32_t k = 0; k <= n; ++k) sum += values[k];
      totals[n] = sum;
    }
    benchmark::DoNotOptimize(totals.data());
    benchmark::ClobberMemory();
  }
}

void BM_ChainAgainstTheOrder(benchmark::State& state) {
  Workbook original;
  original.sheets.resize(1);
  original.sheets[0].name = "Sheet1";
  for (std::uint32_t r = 0; r + 1 < kChain; ++r) {
    original.sheets[0].cells[{r, 0}] = Cell{cell_name(r + 1, 0), cell_value::Empty{}, {}};
  }
  original.sheets[0].cells[{kChain - 1, 0}] = Cell{std::nullopt, cell_value::Number{1}, {}};
  for (auto _ : state) {
    state.PauseTiming();
    Workbook w = original;
    state.ResumeTiming();
    recalculate_workbook(w);
    if (w.sheets[0].cells.at({0, 0}).value != CellValue{cell_value::Number{1}}) state.SkipWithError("wrong value");
  }
}

BENCHMARK(BM_RunningTotalsRecalculated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunningTotalsFlatArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainAgainstTheOrder)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_RunningTotalsRecalculated", "BM_RunningTotalsFlatArray")) {
    std::printf("running totals, recalculation / flat array: %.2f (target: at most 20)\n", *ratio);
  }
  return 0;
}

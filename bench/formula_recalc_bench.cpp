// Recalculating a workbook: 20,000 rows of running totals (B_n holds
// SUM($A$1:An)) beside the same sums computed over the same values held in
// a flat array, measured in the same run in rounds taken in turns, the one
// going first changing each round (target: within 20 times, the median of the
// rounds' ratios), and a chain of 100,000 cells each reading the next (A1
// reads A2, ...), which the evaluator walks with its own work stack rather
// than the thread's; a wrong value there fails the bench.
//
//   build/release/bench/qiv_bench_formula_recalc
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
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

constexpr double kGoal = 20;
constexpr int kRounds = 11;

// CPU seconds of the calling thread that `work` took; the copy of the
// workbook each side is given is made before the clock starts, as the
// recalculation is timed without it.
template <typename Work>
double cpu_seconds_of(const Work& work) {
  static const Workbook original = running_totals();
  Workbook w = original;
  const double start = qiv::bench::thread_cpu_seconds();
  if (!work(w)) return -1;
  return qiv::bench::thread_cpu_seconds() - start;
}

// One recalculation; false when the last running total is not its sum.
bool recalculated(Workbook& w) {
  recalculate_workbook(w);
  double sum = -0.0;
  for (std::uint32_t r = 0; r < kRows; ++r) sum += value_of_row(r);
  return w.sheets[0].cells.at({kRows - 1, 1}).value == CellValue{cell_value::Number{sum}};
}

// The same sums, each over the same prefix of a flat array of doubles.
bool flat_array(Workbook&) {
  std::vector<double> values(kRows);
  for (std::uint32_t r = 0; r < kRows; ++r) values[r] = value_of_row(r);
  std::vector<double> totals(kRows);
  for (std::uint32_t n = 0; n < kRows; ++n) {
    double sum = -0.0;
    for (std::uint32_t k = 0; k <= n; ++k) sum += values[k];
    totals[n] = sum;
  }
  benchmark::DoNotOptimize(totals.data());
  benchmark::ClobberMemory();
  return true;
}

// The chain recalculated once; answers whether A1 read the 1 at its end.
bool chain_reads_its_end() {
  Workbook w;
  w.sheets.resize(1);
  w.sheets[0].name = "Sheet1";
  for (std::uint32_t r = 0; r + 1 < kChain; ++r) {
    w.sheets[0].cells[{r, 0}] = Cell{cell_name(r + 1, 0), cell_value::Empty{}, {}};
  }
  w.sheets[0].cells[{kChain - 1, 0}] = Cell{std::nullopt, cell_value::Number{1}, {}};
  recalculate_workbook(w);
  return w.sheets[0].cells.at({0, 0}).value == CellValue{cell_value::Number{1}};
}

}  // namespace

int main() {
  const bool chain = chain_reads_its_end();
  std::printf("chain of %u cells against the order: %s\n", kChain, chain ? "A1 reads 1" : "a wrong value");
  const auto cost = qiv::bench::interleaved_seconds([] { return cpu_seconds_of(recalculated); },
                                                    [] { return cpu_seconds_of(flat_array); }, kRounds);
  const std::string figure = "recalculating 20,000 running totals / the same sums over a flat array, CPU time";
  const std::string goal = "<= 20x";
  if (!cost) return qiv::bench::print_verdict(figure, "a recalculation gave a wrong total", goal, false), 1;
  const bool met =
      qiv::bench::print_verdict(figure, qiv::bench::interleaved_text(*cost, kRounds), goal, cost->ratio <= kGoal);
  return met && chain ? 0 : 1;
}

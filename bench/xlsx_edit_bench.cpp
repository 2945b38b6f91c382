// Changing one cell of a 200,000-cell workbook (2,000 rows of 100 numbers,
// a sum per row) against reading the same bytes whole, measured in the same
// run (target: the edit within 3 times the read). The edit opens, reads,
// recalculates and writes the package; only the changed worksheet's cell
// is generated anew.
//
//   build/release/bench/qiv_bench_xlsx_edit
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/per_run_reporter.hpp"
#include "qiv/files/office/xlsx_read.hpp"
#include "qiv/files/office/xlsx_write.hpp"

namespace {

using namespace qiv::files;

constexpr std::uint32_t kRows = 2'000;
constexpr std::uint32_t kColumns = 100;

const std::string& workbook_bytes() {
  static const std::string bytes = [] {
    Sheet sheet{std::nullopt, "Data", {}, 0};
    for (std::uint32_t r = 0; r < kRows; ++r) {
      for (std::uint32_t c = 0; c + 1 < kColumns; ++c) {
        sheet.cells[{r, c}] = Cell{std::nullopt, cell_value::Number{static_cast<double>((r * 31 + c) % 1000)}, {}};
      }
      sheet.cells[{r, kColumns - 1}] = Cell{"SUM(A" + std::to_string(r + 1) + ":CU" + std::to_string(r + 1) + ")", {}, {}};
    }
    auto made = xlsx_format_create(Workbook{{sheet}, {}, {}});
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().text().c_str());
      std::abort();
    }
    return *made;
  }();
  return bytes;
}

void BM_EditOneCell(benchmark::State& state) {
  const std::string& bytes = workbook_bytes();
  const std::vector<Edit> edits = {edit::SetCells{"B7", {{qiv::Json(12345)}}, "Data"}};
  for (auto _ : state) {
    auto changed = xlsx_edit(bytes, edits);
    if (!changed) state.SkipWithError(changed.error().text().c_str());
    benchmark::DoNotOptimize(changed);
  }
}

void BM_ReadWhole(benchmark::State& state) {
  const std::string& bytes = workbook_bytes();
  for (auto _ : state) {
    auto package = package_open(bytes);
    if (!package) state.SkipWithError(package.error().c_str());
    auto book = xlsx_read(std::move(*package), true);
    if (!book) state.SkipWithError(book.error().c_str());
    benchmark::DoNotOptimize(book);
  }
}

BENCHMARK(BM_EditOneCell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_EditOneCell", "BM_ReadWhole");
  if (!ratio) return 0;  // filtered out
  std::printf("one-cell edit / whole read of 200,000 cells: %.2f (target: at most 3)\n", *ratio);
  return *ratio <= 3 ? 0 : 1;
}

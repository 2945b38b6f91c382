// Changing one cell of a 200,000-cell workbook (2,000 rows of 100 numbers,
// a sum per row) against reading the same bytes whole, measured in the same
// run in rounds taken in turns (target: the edit within 3 times the read). The edit opens, reads,
// recalculates and writes the package; only the changed worksheet's cell
// is generated anew.
//
//   build/release/bench/qiv_bench_xlsx_edit
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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

// One edit; answers its error, or nothing.
std::optional<std::string> edit_once() {
  static const std::vector<Edit> edits = {edit::SetCells{"B7", {{qiv::Json(12345)}}, "Data"}};
  auto changed = xlsx_edit(workbook_bytes(), edits);
  if (!changed) return changed.error().text();
  benchmark::DoNotOptimize(changed);
  return std::nullopt;
}

// One whole read; answers its error, or nothing.
std::optional<std::string> read_once() {
  auto package = package_open(workbook_bytes());
  if (!package) return package.error();
  auto book = xlsx_read(std::move(*package), true);
  if (!book) return book.error();
  benchmark::DoNotOptimize(book);
  return std::nullopt;
}

void BM_EditOneCell(benchmark::State& state) {
  for (auto _ : state) {
    if (auto error = edit_once()) state.SkipWithError(error->c_str());
  }
}

void BM_ReadWhole(benchmark::State& state) {
  for (auto _ : state) {
    if (auto error = read_once()) state.SkipWithError(error->c_str());
  }
}

BENCHMARK(BM_EditOneCell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qiv::bench::PerRunReporter reporter;
  qiv::bench::run_benchmarks(argc, argv, reporter);
  // No ratio: both were filtered out, or a call failed and its runs were
  // dropped, which one more call of each tells apart.
  if (!reporter.ratio("BM_EditOneCell", "BM_ReadWhole")) return edit_once() || read_once() ? 1 : 0;
  const auto cost = qiv::bench::print_in_turns("one-cell edit / whole read of 200,000 cells", edit_once, read_once, 21,
                                               3, "target: at most 3");
  return cost && cost->ratio <= 3 ? 0 : 1;
}

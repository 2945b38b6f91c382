// Changing one paragraph of a 2,000-paragraph document (headings, bullets
// and bold text among them) against reading the same bytes, measured in the
// same run, in rounds taken in turns (target: the edit within 2 times the
// read). The edit opens,
// reads and writes the package; only the changed paragraph is generated
// anew, every other block is copied from the source text.
//
//   build/release/bench/qiv_bench_docx_edit
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/per_run_reporter.hpp"
#include "qiv/files/office/docx.hpp"

namespace {

using namespace qiv::files;

constexpr int kParagraphs = 2'000;

const std::string& document_bytes() {
  static const std::string bytes = [] {
    std::string markdown;
    for (int i = 0; i < kParagraphs; ++i) {
      if (i % 100 == 0) {
        markdown += "## Part " + std::to_string(i / 100 + 1) + "\n";
      } else if (i % 10 == 0) {
        markdown += "- point " + std::to_string(i) + " with **bold** words\n";
      } else {
        markdown += "Paragraph " + std::to_string(i) + " says *something* about the plan, its costs and its dates.\n";
      }
    }
    auto made = docx_format_create(TextContent{markdown});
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
  static const std::vector<Edit> edits = {edit::ReplaceBlock{1'000, "A new paragraph with **bold** text."}};
  auto changed = docx_edit(document_bytes(), edits);
  if (!changed) return changed.error().text();
  benchmark::DoNotOptimize(changed);
  return std::nullopt;
}

// One read; answers its error, or nothing.
std::optional<std::string> read_once() {
  auto read = docx_format_read(document_bytes());
  if (!read) return read.error().text();
  benchmark::DoNotOptimize(read);
  return std::nullopt;
}

void BM_EditOneParagraph(benchmark::State& state) {
  for (auto _ : state) {
    if (auto error = edit_once()) state.SkipWithError(error->c_str());
  }
}

void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    if (auto error = read_once()) state.SkipWithError(error->c_str());
  }
}

BENCHMARK(BM_EditOneParagraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qiv::bench::PerRunReporter reporter;
  qiv::bench::run_benchmarks(argc, argv, reporter);
  // No ratio: both were filtered out, or a call failed and its runs were
  // dropped, which one more call of each tells apart.
  if (!reporter.ratio("BM_EditOneParagraph", "BM_Read")) return edit_once() || read_once() ? 1 : 0;
  const auto cost = qiv::bench::print_in_turns("one-paragraph edit / read of 2,000 paragraphs", edit_once, read_once,
                                               21, 3, "target: at most 2");
  return cost ? 0 : 1;
}

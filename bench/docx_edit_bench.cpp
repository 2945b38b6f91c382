// Changing one paragraph of a 2,000-paragraph document (headings, bullets
// and bold text among them) against reading the same bytes, measured in the
// same run (target: the edit within 2 times the read). The edit opens,
// reads and writes the package; only the changed paragraph is generated
// anew, every other block is copied from the source text.
//
//   build/release/bench/qiv_bench_docx_edit
#include <benchmark/benchmark.h>

#include <cstdio>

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

void BM_EditOneParagraph(benchmark::State& state) {
  const std::string& bytes = document_bytes();
  const std::vector<Edit> edits = {edit::ReplaceBlock{1'000, "A new paragraph with **bold** text."}};
  for (auto _ : state) {
    auto changed = docx_edit(bytes, edits);
    if (!changed) state.SkipWithError(changed.error().text().c_str());
    benchmark::DoNotOptimize(changed);
  }
}

void BM_Read(benchmark::State& state) {
  const std::string& bytes = document_bytes();
  for (auto _ : state) {
    auto read = docx_format_read(bytes);
    if (!read) state.SkipWithError(read.error().text().c_str());
    benchmark::DoNotOptimize(read);
  }
}

BENCHMARK(BM_EditOneParagraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_EditOneParagraph", "BM_Read")) {
    std::printf("one-paragraph edit / read of 2,000 paragraphs: %.2f (target: at most 2)\n", *ratio);
  }
  return 0;
}

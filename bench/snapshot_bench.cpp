// A project's before record (the listing with a copy of every file) of
// 10,000 files, 500 MiB in all, against `cp -a --reflink=auto` of the same
// tree, measured in the same run on the same file system (target: at most
// 1.2 times the copy's time).
//
//   build/release/bench/qiv_bench_snapshot
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/per_run_reporter.hpp"
#include "bench/verdict.hpp"
#include "qiv/files/folder_snapshot.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10'000;
constexpr std::size_t kFileBytes = 500 * 1024 * 1024 / kFiles;

struct Tree {
  fs::path root;
  fs::path project;
  Tree() {
    char pattern[] = "/tmp/qiv-snapshot-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    project = root / "project";
    std::string bytes(kFileBytes, 'x');
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = project / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".dat");
      fs::create_directories(file.parent_path());
      bytes[0] = static_cast<char>('a' + i % 26);
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_TakeBefore(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    auto before = qiv::files::folder_take_before(t.project, t.root / "before");
    if (before.copied.size() != static_cast<std::size_t>(kFiles)) state.SkipWithError("not every file was copied");
    benchmark::DoNotOptimize(before);
  }
}

void BM_CopyReflink(benchmark::State& state) {
  const Tree& t = tree();
  const std::string command = "cp -a --reflink=auto '" + t.project.string() + "' '" + (t.root / "cp").string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(t.root / "cp", ec);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
}

BENCHMARK(BM_TakeBefore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CopyReflink)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_TakeBefore/iterations:3", "BM_CopyReflink/iterations:3");
  if (!ratio) return 0;  // filtered out
  char now[32];
  std::snprintf(now, sizeof now, "%.2fx", *ratio);
  const bool met = qiv::bench::print_verdict("before record of 10,000 files, 500 MiB / cp -a --reflink=auto", now,
                                             "<= 1.2x", *ratio <= 1.2);
  return met ? 0 : 1;
}

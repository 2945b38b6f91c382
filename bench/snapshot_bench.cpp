// A project's before record (the listing with a copy of every file) of
// 10,000 files, 500 MiB in all, against `cp -a --reflink=auto` of the same
// tree, measured in the same run on the same file system (target: at most
// 1.2 times the copy's time).
//
//   build/release/bench/qiv_bench_snapshot
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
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

// Each side starts from the same state: its previous output removed and
// the page cache's dirty pages written out, both outside the timing. Run in
// turn rather than three of one then three of the other, so the writeback of
// one side's 500 MiB no longer falls on the other side's time.
double timed(const std::function<void()>& clear, const std::function<bool()>& work, bool& failed) {
  clear();
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  failed |= !work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const Tree& t = tree();
  const fs::path before_copies = t.root / "before";
  const fs::path cp_copy = t.root / "cp";
  const std::string command = "cp -a --reflink=auto '" + t.project.string() + "' '" + cp_copy.string() + "'";
  const auto remove = [](const fs::path& path) {
    return [path] {
      std::error_code ec;
      fs::remove_all(path, ec);
    };
  };
  const auto take_before = [&] {
    return qiv::files::folder_take_before(t.project, before_copies).copied.size() == static_cast<std::size_t>(kFiles);
  };
  const auto copy = [&] { return std::system(command.c_str()) == 0; };

  constexpr int kRounds = 7;
  bool failed = false;
  std::vector<double> ratios, befores, copies;
  for (int round = 0; round < kRounds; ++round) {
    double b = 0, c = 0;
    if (round % 2 == 0) {
      b = timed(remove(before_copies), take_before, failed);
      c = timed(remove(cp_copy), copy, failed);
    } else {
      c = timed(remove(cp_copy), copy, failed);
      b = timed(remove(before_copies), take_before, failed);
    }
    befores.push_back(b);
    copies.push_back(c);
    if (c > 0) ratios.push_back(b / c);
  }
  remove(before_copies)();
  remove(cp_copy)();
  if (failed) {
    std::printf("a before record or cp failed\n");
    return 1;
  }
  const double ratio = qiv::bench::median(ratios);
  std::printf("before record %.0f ms, cp -a %.0f ms (medians of %d rounds taken in turn)\n",
              qiv::bench::median(befores) * 1e3, qiv::bench::median(copies) * 1e3, kRounds);
  char now[64];
  std::snprintf(now, sizeof now, "%.2fx (%.2f-%.2f, median of %d rounds)", ratio, std::ranges::min(ratios),
                std::ranges::max(ratios), kRounds);
  const bool met = qiv::bench::print_verdict("before record of 10,000 files, 500 MiB / cp -a --reflink=auto", now,
                                             "<= 1.2x", ratio <= 1.2);
  return met ? 0 : 1;
}

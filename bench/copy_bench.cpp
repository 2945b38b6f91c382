// A project copy's scan and pack against the system's own: a generated tree
// of 5,000 files, 200 MB in all, listed, then written as a pack that hashes
// each file into the manifest and the pack itself as it goes, against
// `tar -cf - DIR | openssl dgst -sha256` of the same tree (which reads every
// byte once and hashes the archive with the same SHA-256 code as the copy:
// sha256sum's own is about three times slower, and would say more of the
// peer than of the copy), both timed in the same run in rounds taken in
// turns (the one that goes first changing each round), the median of the
// rounds' ratios compared, their least and greatest shown beside it. Both
// run on the same two cores (the bench pins itself, and tar and openssl
// inherit it), since the peer is two processes where the pack hashes on up
// to six threads: on every core it would be measured against a peer held to
// two. The copy reads every file once but hashes every byte twice (the
// file's digest, then the pack's), so it may take up to twice the reference.
//
//   build/release/bench/qiv_bench_copy
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/places/copy/copy_pack.hpp"
#include "qiv/ui/places/copy/copy_scan.hpp"

namespace {

using qiv::bench::median;

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 5'000;
constexpr std::size_t kFileBytes = 40'000;  // 200,000,000 bytes in all
constexpr int kRuns = 5;
constexpr double kGoal = 2.0;

// Bytes that do not compress to nothing, so neither side gains from zeros.
void generate(const qiv::testing::TempDir& tree) {
  std::mt19937_64 random(120);
  std::string content(kFileBytes, '\0');
  for (int i = 0; i < kFiles; ++i) {
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      const std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, content.data() + at);
    }
    (void)tree.write("d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin", content);
  }
}

double reference_seconds(const std::filesystem::path& folder) {
  const std::string command = "tar -cf - -C '" + folder.string() + "' . | openssl dgst -sha256 > /dev/null";
  const auto began = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - began).count();
}

double copy_seconds(const std::filesystem::path& folder, const std::filesystem::path& pack) {
  const auto began = Clock::now();
  auto files = qiv::ui::list_project_files(folder, {});
  if (!files || files->count != static_cast<std::uint64_t>(kFiles)) return -1;
  auto packed = qiv::ui::build_copy_pack(folder, files->paths, {}, false, pack);
  if (!packed || packed->manifest.entries.size() != files->paths.size()) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::filesystem::remove(pack);
  return seconds;
}

}  // namespace

int main() {
  // The two cores the machine lists first among those this process may use.
  cpu_set_t allowed, pinned;
  CPU_ZERO(&pinned);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("copy: sched_getaffinity");
    return 2;
  }
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < 2; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &pinned);
      cores.push_back(c);
    }
  }
  if (cores.size() < 2 || ::sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
    std::fprintf(stderr, "copy: cannot hold both sides to two cores\n");
    return 2;
  }
  qiv::testing::TempDir tree;
  qiv::testing::TempDir out;
  generate(tree);
  const auto cost = qiv::bench::interleaved_seconds([&] { return copy_seconds(tree.path(), out / "pack.tar"); },
                                                    [&] { return reference_seconds(tree.path()); }, kRuns);
  if (!cost) {
    std::fprintf(stderr, "copy: a run failed (the pack, or tar piped to openssl)\n");
    return 2;
  }
  const double ratio = cost->ratio;
  std::printf("tar | openssl dgst -sha256: %.3f s\nscan and pack:               %.3f s (medians of %d rounds, both "
              "on cores %d and %d)\n",
              cost->bottom_seconds, cost->top_seconds, kRuns, cores[0], cores[1]);
  char now[128];
  std::snprintf(now, sizeof now, "%.2fx (%.2f-%.2f, median of %d rounds, both on cores %d-%d)", ratio, cost->low,
                cost->high, kRuns, cores[0], cores[1]);
  char goal[64];
  std::snprintf(goal, sizeof goal, "at most %.1fx", kGoal);
  return qiv::bench::print_verdict("copy scan and pack of 200 MB, 5,000 files, against tar piped to openssl dgst -sha256, on the same two cores",
                                   now, goal, ratio <= kGoal)
             ? 0
             : 1;
}

// What one turn's large tool input costs the store: the desktop in process
// on the scripted model, one turn whose files.write carries 1 MiB and one
// whose carries 6 MiB of text (each on a home of its own), and how much the
// database and its log (after a checkpoint) grew over the turn, the median
// of three homes. The goal: at most 1.5 times the input, the input kept once
// and every other record referring to it. A line for each home also says
// how much the blob folder grew (the written file's content among it).
//
//   build/release/bench/qiv_bench_tool_input_store
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/writing_turns_test_support.hpp"
#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"

namespace {

constexpr int kRounds = 3;
constexpr double kMiB = 1024.0 * 1024.0;

// The bytes of the store's blobs: the written file's content, and the input
// kept once beside it (the same bytes, so the same blob).
double blob_bytes(qiv::store::Store& store) {
  std::error_code ec;
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(store.root() / "objects", ec))
    if (entry.is_regular_file(ec)) total += static_cast<double>(entry.file_size(ec));
  return total;
}

// The store's growth over one turn writing `bytes` of text; negative when
// the turn did not run.
double growth(std::uint64_t bytes) {
  qiv::app::testing::WritingProgram program(qiv::app::testing::notes_text(bytes), 1);
  auto opened = program.open();
  if (!opened) {
    std::printf("the program did not open: %s\n", opened.error().c_str());
    return -1;
  }
  const double blobs_before = blob_bytes(program.store());
  auto before = program.store_bytes();
  if (!before) {
    std::printf("the store was not measured: %s\n", before.error().c_str());
    return -1;
  }
  if (auto ran = program.turn(); !ran) {
    std::printf("the turn did not run: %s\n", ran.error().c_str());
    return -1;
  }
  auto after = program.store_bytes();
  if (!after) {
    std::printf("the store was not measured: %s\n", after.error().c_str());
    return -1;
  }
  std::printf("%.2f MiB input: the database and its log grew by %.2f MB, the blobs by %.2f MB\n",
              static_cast<double>(bytes) / kMiB, (static_cast<double>(*after) - static_cast<double>(*before)) / kMiB,
              (blob_bytes(program.store()) - blobs_before) / kMiB);
  return static_cast<double>(*after) - static_cast<double>(*before);
}

bool row(std::uint64_t bytes) {
  const std::string figure = "store growth for one turn's " + std::to_string(bytes >> 20) + " MiB tool input";
  const std::string goal = "<= 1.5x the input";
  std::vector<double> grown;
  for (int i = 0; i < kRounds; ++i) {
    const double g = growth(bytes);
    if (g < 0) return qiv::bench::print_verdict(figure, "a round failed", goal, false);
    grown.push_back(g);
  }
  const double median = qiv::bench::median(grown);
  char now[160];
  std::snprintf(now, sizeof now, "%.2f MB, %.2fx the input (median of %d homes)", median / kMiB,
                median / static_cast<double>(bytes), kRounds);
  return qiv::bench::print_verdict(figure, now, goal, median <= 1.5 * static_cast<double>(bytes));
}

}  // namespace

int main() {
  bool met = row(1u << 20);
  met &= row(6u << 20);
  return met ? 0 : 1;
}

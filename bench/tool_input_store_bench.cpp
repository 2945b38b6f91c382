// What one turn's large tool input costs the store: the desktop in process
// on the scripted model, one turn whose files.write carries 64 KiB, 256 KiB
// less one byte, 1 MiB or 6 MiB of text, each on a home of its own, beside
// the same turn carrying an empty text, and how much more the database and
// its log (after a checkpoint) grew over the turn with the input than over
// the one without: the median of three homes a size. The goal: at most 1.5
// times the input, the input kept once and every other record referring to
// it. The row counts the database and its log alone; a line for each home
// also says how much the blob folder grew (the written file's content,
// which the input shares) and the search index (which keeps every text
// written, a few times its size).
//
//   build/release/bench/qiv_bench_tool_input_store
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/writing_turns_test_support.hpp"
#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"

namespace {

constexpr int kRounds = 3;
constexpr double kMB = 1024.0 * 1024.0;

// The bytes of the files under a folder of the store.
double folder_bytes(const std::filesystem::path& folder) {
  std::error_code ec;
  double total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file(ec)) total += static_cast<double>(entry.file_size(ec));
  return total;
}

struct Growth {
  double store = 0;  // the database and its log
  double blobs = 0;
  double index = 0;
};

// The store's growth over one turn writing `bytes` of text; none when the
// turn did not run.
std::optional<Growth> growth(std::uint64_t bytes) {
  qiv::app::testing::WritingProgram program(qiv::app::testing::notes_text(bytes), 1);
  auto opened = program.open();
  if (!opened) {
    std::printf("the program did not open: %s\n", opened.error().c_str());
    return std::nullopt;
  }
  const auto root = program.store().root();
  const double blobs_before = folder_bytes(root / "objects"), index_before = folder_bytes(root / "index");
  auto before = program.store_bytes();
  if (!before) {
    std::printf("the store was not measured: %s\n", before.error().c_str());
    return std::nullopt;
  }
  if (auto ran = program.turn(); !ran) {
    std::printf("the turn did not run: %s\n", ran.error().c_str());
    return std::nullopt;
  }
  auto after = program.store_bytes();
  if (!after) {
    std::printf("the store was not measured: %s\n", after.error().c_str());
    return std::nullopt;
  }
  return Growth{static_cast<double>(*after) - static_cast<double>(*before),
                folder_bytes(root / "objects") - blobs_before, folder_bytes(root / "index") - index_before};
}

std::string size_name(std::uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string((bytes + 1) >> 10) + " KiB less " + std::to_string(((bytes + 1023) / 1024) * 1024 - bytes) +
         " byte";
}

bool row(std::uint64_t bytes, const std::vector<double>& empty) {
  const std::string name = size_name(bytes);
  const std::string figure =
      "database and log growth for one turn's " + name + " tool input, over the same turn without it";
  const std::string goal = "<= 1.5x the input";
  std::vector<double> grown, blobs, index;
  for (int i = 0; i < kRounds; ++i) {
    const auto g = growth(bytes);
    if (!g) return qiv::bench::print_verdict(figure, "a round failed", goal, false);
    grown.push_back(g->store - empty[static_cast<std::size_t>(i)]);
    blobs.push_back(g->blobs);
    index.push_back(g->index);
    std::printf("%s input: the database and its log grew by %.3f MB (%.3f MB more than without it), the blobs by "
                "%.3f MB, the search index by %.3f MB\n",
                name.c_str(), g->store / kMB, grown.back() / kMB, g->blobs / kMB, g->index / kMB);
  }
  const double median = qiv::bench::median(grown);
  std::printf("%s input beside it: the blobs grew by %.2fx the input and the search index by %.2fx (medians)\n",
              name.c_str(), qiv::bench::median(blobs) / static_cast<double>(bytes),
              qiv::bench::median(index) / static_cast<double>(bytes));
  char now[160];
  std::snprintf(now, sizeof now, "%.3f MB, %.2fx the input (median of %d homes)", median / kMB,
                median / static_cast<double>(bytes), kRounds);
  return qiv::bench::print_verdict(figure, now, goal, median <= 1.5 * static_cast<double>(bytes));
}

}  // namespace

int main() {
  // The same turn with an empty text, on homes of its own: what a turn
  // takes of the store whatever its input (the first turn of a home grows
  // the log to its working size).
  std::vector<double> empty;
  for (int i = 0; i < kRounds; ++i) {
    const auto g = growth(0);
    if (!g) {
      qiv::bench::print_verdict("database and log growth for one turn without a tool input", "a round failed",
                                "none", false);
      return 1;
    }
    empty.push_back(g->store);
    std::printf("an empty input: the database and its log grew by %.3f MB\n", g->store / kMB);
  }
  bool met = true;
  for (const std::uint64_t bytes : {std::uint64_t{64} << 10, (std::uint64_t{256} << 10) - 1, std::uint64_t{1} << 20,
                                    std::uint64_t{6} << 20})
    met &= row(bytes, empty);
  return met ? 0 : 1;
}

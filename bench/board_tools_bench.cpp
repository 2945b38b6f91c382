// The board tools of a project with 10,000 work items on 20 boards: making
// the three descriptors (board.list's carries the boards summary) and a
// board.list call, each beside reading the same rows with store_record_list.
// Both tools copy and sort every board and item of the project from memory,
// so they cost the order of one read of the rows. Each pairing goes in
// rounds, the one going first changing each round; the program prints the
// median of the rounds' ratios and their spread, and fails when a call fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "qiv/orchestrate/agent_tools/board_tools.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv;
using namespace qiv::orchestrate;

constexpr int kItems = 10'000;
constexpr int kBoards = 20;

// The items stored and held by the orchestrator, as loading leaves them.
struct Filled {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Orchestrator> orch;
  std::shared_ptr<BoardTools> tools;

  Filled() {
    store = *store::store_open(dir / "store");
    OrchestratorConfig config;
    config.project.id = "p-1";
    config.store = store;
    config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
    auto opened = Orchestrator::open(std::move(config));
    if (!opened) std::abort();
    orch = std::move(*opened);
    std::vector<store::RecordPut> rows;
    std::vector<Board> boards_made;
    std::vector<WorkItem> items_made;
    std::vector<std::string> boards;
    for (int b = 0; b < kBoards; ++b) {
      Board board = Board::make("p-1", "user", "Goal " + std::to_string(b), std::nullopt);
      boards.push_back(board.id);
      rows.push_back(store::RecordPut{std::string(kBoardKind), board.id, "p-1", board.write_json()});
      boards_made.push_back(std::move(board));
    }
    for (int i = 0; i < kItems; ++i) {
      WorkItem item = WorkItem::make("p-1", boards[static_cast<std::size_t>(i % kBoards)], "user",
                                     "Item " + std::to_string(i));
      item.state = i % 3 == 0 ? WorkState::done : i % 3 == 1 ? WorkState::doing : WorkState::todo;
      item.rank = i;
      if (item.state == WorkState::done) item.done_ms = item.created_ms + static_cast<std::uint64_t>(i);
      auto value = item.write_json();
      if (!value) std::abort();
      rows.push_back(store::RecordPut{std::string(kWorkItemKind), item.id, "p-1", std::move(*value)});
      items_made.push_back(std::move(item));
    }
    for (auto& board : boards_made) orch->work().put(std::move(board));
    for (auto& item : items_made) orch->work().put(std::move(item));
    // A benchmark over a half-filled project would measure the wrong thing.
    if (!store::store_record_put_many(*store, rows)) std::abort();
    tools = std::make_shared<BoardTools>(orch);
  }
};

Filled& filled() {
  static Filled made;
  return made;
}

constexpr int kRounds = 11;
constexpr int kCalls = 5;

bool descriptors_made() {
  auto made = filled().tools->descriptors();
  benchmark::DoNotOptimize(made);
  return !made.empty();
}

bool board_listed() {
  auto listed = filled().tools->call("board.list", Json::object(), runtime::CallContext{});
  benchmark::DoNotOptimize(listed);
  return listed.has_value();
}

bool rows_read() {
  auto rows = store::store_record_list(*filled().store, kWorkItemKind);
  benchmark::DoNotOptimize(rows);
  return rows && rows->size() == static_cast<std::size_t>(kItems);
}

// Prints `what` against the rows' read, in turns; false when a call failed.
bool printed_beside_the_read(const std::string& what, bool (*tool)()) {
  const auto cost = qiv::bench::print_seconds_in_turns(
      (what + " beside 10,000 items / store_record_list").c_str(),
      [&] { return qiv::bench::seconds_per_call(kCalls, tool); },
      [] { return qiv::bench::seconds_per_call(kCalls, rows_read); }, kRounds);
  return cost.has_value();
}

}  // namespace

int main() {
  (void)filled();
  const bool descriptors = printed_beside_the_read("board descriptors", descriptors_made);
  const bool list = printed_beside_the_read("board.list", board_listed);
  return descriptors && list ? 0 : 1;
}

// Moving a card on a board of a project with 10,000 stored tasks beside the
// same move in a project of 10: a move reads the board, its items and the
// tasks it touches, never the project's whole task list, so it costs about
// the same in both (target: at most 1.5 times). The same move beside 10,000
// work submissions of other items: a move reads its own item's submissions
// from their index, never every submission of the project (the same target).
// The same move beside 10,000 work items on another board: the move's frame
// reads its own board and item, never the other boards' items (the same
// target). The program prints the three ratios, each measured in one run,
// and fails when one misses or a move fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "bench/interleaved.hpp"
#include "bench/task_rows.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/submission.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/work/work_items.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv;
using namespace qiv::orchestrate;

// A store of one project with `tasks` finished tasks, `submissions` work
// submissions of another item, `others` work items on another board, one
// board and one card.
struct Filled {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Orchestrator> orch;
  bool doing = false;  // where the card is

  Filled(int tasks, int submissions, int others) {
    store = *store::store_open(dir / "store");
    const auto filled =
        store::store_guarded_txn(*store, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
          QIV_TRY(qiv::bench::put_done_tasks(tx, "p-1", tasks));
          for (int i = 0; i < submissions; ++i) {
            Submission submission;
            submission.receipt.id = "s-" + std::to_string(i);
            submission.receipt.project = "p-1";
            submission.receipt.work = "w-other";
            auto value = submission.write_json();
            if (!value) return std::unexpected(orch_json_error(value.error().message));
            QIV_TRY(orch_store(store::store_tx_record_insert(tx, kSubmissionKind, submission.receipt.id, *value)));
          }
          Board elsewhere = Board::make("p-1", "user", "Elsewhere", std::nullopt);
          QIV_TRY(orch_store(store::store_tx_record_insert(tx, kBoardKind, elsewhere.id, rec::write_value(elsewhere))));
          for (int i = 0; i < others; ++i) {
            WorkItem other = WorkItem::make("p-1", elsewhere.id, "user", "Other " + std::to_string(i));
            other.id = "w-other-" + std::to_string(i);
            other.rank = i;
            auto value = other.write_json();
            if (!value) return std::unexpected(orch_json_error(value.error().message));
            QIV_TRY(orch_store(store::store_tx_record_insert(tx, kWorkItemKind, other.id, *value)));
          }
          Board board = Board::make("p-1", "user", "Ship it", std::nullopt);
          QIV_TRY(orch_store(store::store_tx_record_insert(tx, kBoardKind, board.id, rec::write_value(board))));
          WorkItem card = WorkItem::make("p-1", board.id, "user", "The card");
          card.id = "w-card";
          auto value = card.write_json();
          if (!value) return std::unexpected(orch_json_error(value.error().message));
          return orch_store(store::store_tx_record_insert(tx, kWorkItemKind, card.id, *value));
        });
    // A benchmark over a half-filled project would measure the wrong thing.
    if (!filled) std::abort();
    OrchestratorConfig config;
    config.project.id = "p-1";
    config.store = store;
    config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
    auto opened = Orchestrator::open(std::move(config));
    if (!opened) std::abort();
    orch = std::move(*opened);
  }
};

Filled& filled(int tasks, int submissions, int others = 0) {
  static std::map<std::tuple<int, int, int>, std::unique_ptr<Filled>> made;
  auto& f = made[{tasks, submissions, others}];
  if (!f) f = std::make_unique<Filled>(tasks, submissions, others);
  return *f;
}

// One move of the card, to doing and back to to do on every other call.
// Answers whether it was made.
bool move_once(Filled& f) {
  f.doing = !f.doing;
  auto moved = change_work_item(*f.orch, "user", "w-card",
                                WorkChange{.state = f.doing ? WorkState::doing : WorkState::todo});
  benchmark::DoNotOptimize(moved);
  return moved.has_value();
}

void move_card(benchmark::State& state, Filled& f) {
  for (auto _ : state) {
    if (!move_once(f)) state.SkipWithError("the move failed");
  }
}

void BM_MoveCard(benchmark::State& state) { move_card(state, filled(static_cast<int>(state.range(0)), 0)); }
BENCHMARK(BM_MoveCard)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_MoveCardBesideSubmissions(benchmark::State& state) {
  move_card(state, filled(10, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_MoveCardBesideSubmissions)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_MoveCardBesideItems(benchmark::State& state) {
  move_card(state, filled(10, 0, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_MoveCardBesideItems)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The table shows real and CPU time of each move.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The check compares CPU time of the moving thread, which is where a
  // move reads, decodes and writes (the store commits on the caller's
  // thread), in rounds that take turns, by the median of the rounds. Real
  // time is mostly the commit's sync, the same in both projects but as long
  // as the disk and its other writers make it: a real-time ratio of one
  // tree went from 0.5 to 2.3 between runs, and a plain CPU-time ratio from
  // 0.75 to 1.52 on a busy machine.
  const struct {
    const char* what;
    int tasks, submissions, others;
  } moves[] = {
      {"moving a card beside 10,000 tasks", 10'000, 0, 0},
      {"moving a card beside 10,000 submissions of another item", 10, 10'000, 0},
      {"moving a card beside 10,000 work items on another board", 10, 0, 10'000},
  };
  bool held = true;
  for (const auto& move : moves) {
    Filled& large = filled(move.tasks, move.submissions, move.others);
    Filled& small = filled(10, move.submissions ? 10 : 0, move.others ? 10 : 0);
    held &= qiv::bench::cpu_ratio_held(move.what, [&] { return move_once(large); }, [&] { return move_once(small); },
                                       1.5);
  }
  return held ? 0 : 1;
}

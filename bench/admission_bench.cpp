// A work request admitted beside 10 earlier tasks and work items and beside
// 10,000: the admission reads the boards and the chosen board's newest item
// (one index entry), never the project whole, so the larger project costs
// about the same (target: at most 1.5 times). The program fails when it
// costs more.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench/per_run_reporter.hpp"
#include "qiv/orchestrate/execution/model_source.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv;
using namespace qiv::orchestrate;

class BenchModels : public ModelSource {
 public:
  std::uint64_t capacity_limit(std::string_view) override { return 1; }
  std::optional<std::string> model_of_token(std::uint64_t) override { return std::nullopt; }
  std::uint64_t token() override { return 1; }
  std::expected<ModelBinding, OrchError> open_binding(std::string_view, const std::optional<std::string>&,
                                                      std::stop_token) override {
    return ModelBinding{"a", "mock:default", nullptr, nullptr};
  }
  void release(std::string_view) override {}
  std::expected<OpenedLane, OrchError> lane_open(std::string_view, const std::optional<std::string>&,
                                                 std::stop_token) override {
    return OpenedLane{"mock:default", {}};
  }
  void lane_close(std::string_view) override {}
};

void BM_AdmitBeside(benchmark::State& state) {
  qiv::testing::TempDir dir;
  auto store = *store::store_open(dir / "store");
  Project project = Project::make("p", "");
  project.id = "p-1";
  if (!store::store_project_put(*store, project)) std::abort();
  const auto earlier = static_cast<int>(state.range(0));
  const auto filled = store::store_guarded_txn(*store, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    auto board = Board::make("p-1", "user", "Board", std::nullopt);
    board.id = "b-1";
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, kBoardKind, board.id, board.write_json())));
    TaskSpec spec;
    spec.objective = "o";
    for (int i = 0; i < earlier; ++i) {
      auto task = TaskRecord::make("t-" + std::to_string(i), "p-1", "writer", spec, std::nullopt, Budget{}, {}, 0);
      task.state = TaskState::done;
      auto item = WorkItem::make("p-1", "b-1", "user", "item");
      item.id = "w-" + std::to_string(i);
      item.tasks.push_back(task.id);
      item.updated_ms = static_cast<std::uint64_t>(i);
      QIV_TRY(orch_store(store::store_tx_record_insert(tx, "orch_task", task.id, task.write_json())));
      QIV_TRY(orch_store(store::store_tx_record_insert(tx, kWorkItemKind, item.id, *item.write_json())));
    }
    AgentRecord writer;
    writer.name = "writer";
    writer.project = "p-1";
    writer.scope = "p-1";
    writer.spec.name = "writer";
    QIV_TRY(orch_store(store::store_tx_record_insert(tx, "orch_agent", "p-1/writer", writer.write_json())));
    return {};
  });
  // A benchmark over a half-filled project would measure the wrong thing.
  if (!filled) std::abort();
  OrchestratorConfig config;
  config.project = project;
  config.store = store;
  config.models = std::make_shared<BenchModels>();
  auto orch = Orchestrator::open(std::move(config));
  if (!orch) std::abort();

  int n = 0;
  for (auto _ : state) {
    TaskSpec spec;
    spec.objective = "write it";
    auto receipt = (*orch)->admit_work_request(AgentTarget{"writer"}, spec, "r-" + std::to_string(n++));
    if (!receipt) state.SkipWithError(receipt.error().full_text().c_str());
  }
}
BENCHMARK(BM_AdmitBeside)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

// Keeps the time of one admission per run beside printing it.

}  // namespace

int main(int argc, char** argv) {
  const auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_AdmitBeside/10000", "BM_AdmitBeside/10");
  if (!ratio) return 0;  // filtered out
  std::printf("an admission beside 10,000 tasks / beside 10: %.2f (target <= 1.50)\n", *ratio);
  return *ratio <= 1.5 ? 0 : 1;
}

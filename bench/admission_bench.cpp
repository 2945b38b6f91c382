// A work request admitted beside 10 earlier tasks and work items and beside
// 10,000: the admission reads the boards and the chosen board's newest item
// (one index entry), never the project whole, so the larger project costs
// about the same (target: at most 1.5 times). The program fails when it
// costs more or an admission fails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include "bench/interleaved.hpp"
#include "qiv/orchestrate/admission/admit.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/records/board.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/orchestrate/records/work_item.hpp"
#include "qiv/orchestrate/state/opening.hpp"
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
                                                      std::optional<std::uint64_t>, std::stop_token) override {
    return ModelBinding{"a", "mock:default", nullptr, nullptr};
  }
  void release(std::string_view) override {}
  std::expected<OpenedLane, OrchError> lane_open(std::string_view, const std::optional<std::string>&,
                                                 std::stop_token) override {
    return OpenedLane{"mock:default", {}};
  }
  void lane_close(std::string_view) override {}
};

// A store of one project with `earlier` finished tasks, each on its own
// work item of one board, and the agent that new work asks for.
struct Filled {
  qiv::testing::TempDir dir;
  std::shared_ptr<Orchestrator> orch;
  int admitted = 0;

  explicit Filled(int earlier);
};

Filled::Filled(int earlier) {
  auto store = *store::store_open(dir / "store");
  Project project = Project::make("p", "");
  project.id = "p-1";
  if (!store::store_project_put(*store, project)) std::abort();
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
  config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
  config.models = std::make_shared<BenchModels>();
  auto opened = Orchestrator::open(std::move(config));
  if (!opened) std::abort();
  orch = std::move(*opened);
}

Filled& filled(int earlier) {
  static std::map<int, std::unique_ptr<Filled>> made;
  auto& f = made[earlier];
  if (!f) f = std::make_unique<Filled>(earlier);
  return *f;
}

// One work request admitted; answers whether it was.
bool admit_once(Filled& f) {
  TaskSpec spec;
  spec.objective = "write it";
  return admit_work_request(*f.orch, AgentTarget{"writer"}, spec, "r-" + std::to_string(f.admitted++)).has_value();
}

void BM_AdmitBeside(benchmark::State& state) {
  Filled& f = filled(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!admit_once(f)) state.SkipWithError("the admission failed");
  }
}
BENCHMARK(BM_AdmitBeside)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // CPU time of the admitting thread, in rounds taken in turns: real time
  // is mostly the commit's sync, which follows the disk and its other
  // writers (bench/card_move_bench.cpp says more).
  const bool held = qiv::bench::cpu_ratio_held("an admission beside 10,000 tasks",
                                                [] { return admit_once(filled(10'000)); },
                                                [] { return admit_once(filled(10)); }, 1.5);
  return held ? 0 : 1;
}

// Reopening a project of 10,000 stored tasks beside listing those rows from
// the store: the loading reads each task once (one listing, one decode, no
// lookup per task), so it should stay within a small factor of the bare
// listing. The program prints the ratio of the two in one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench/per_run_reporter.hpp"
#include "bench/task_rows.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/state/loading.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv;
using namespace qiv::orchestrate;

constexpr int kTasks = 10'000;

// A store of one project with kTasks finished tasks of one agent.
struct Filled {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;

  Filled() {
    store = *store::store_open(dir / "store");
    const auto filled =
        store::store_guarded_txn(*store, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
          QIV_TRY(qiv::bench::put_done_tasks(tx, "p-1", kTasks));
          AgentRecord writer;
          writer.name = "writer";
          writer.project = "p-1";
          writer.scope = "p-1";
          writer.spec.name = "writer";
          return orch_store(store::store_tx_record_insert(tx, kAgentRecordKind, "p-1/writer", writer.write_json()));
        });
    // A benchmark over a half-filled project would measure the wrong thing.
    if (!filled) std::abort();
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_ListTaskRows(benchmark::State& state) { qiv::bench::list_task_rows(state, *filled().store, "p-1", kTasks); }
BENCHMARK(BM_ListTaskRows)->Unit(benchmark::kMillisecond);

void BM_Reopen(benchmark::State& state) {
  auto& f = filled();
  auto hooks = std::make_shared<OpeningHooks>();
  hooks->load = load_records;
  for (auto _ : state) {
    OrchestratorConfig config;
    config.project.id = "p-1";
    config.store = f.store;
    config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
    config.hooks = hooks;
    auto orch = Orchestrator::open(std::move(config));
    // Copying the tasks out to count them is no part of a reopening.
    state.PauseTiming();
    const bool whole = orch && (*orch)->tasks().list().size() == kTasks;
    state.ResumeTiming();
    if (!whole) state.SkipWithError("the reopening failed");
    benchmark::DoNotOptimize(orch);
  }
}
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  const auto ratio = qiv::bench::run_for_ratio(argc, argv, "BM_Reopen", "BM_ListTaskRows");
  if (!ratio) return 0;  // filtered out
  std::printf("reopening 10,000 tasks / listing their rows: %.2f\n", *ratio);
  return 0;
}

// A writer's guarded transaction while 20 waits follow a submitted task
// through the store (each re-reads its record every 25 ms), against the same
// write with no wait polling: both in one run, so their ratio shows what the
// polls cost the store's writers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "bench/per_run_reporter.hpp"
#include "qiv/core/process_identity.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/task_store_tx.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv;
using namespace qiv::orchestrate;

void BM_WriteWhileWaitsPoll(benchmark::State& state) {
  qiv::testing::TempDir dir;
  auto store = *store::store_open(dir / "store");
  OrchestratorConfig config;
  config.project = Project::make("p", "");
  config.project.id = "p1";
  config.store = store;
  config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
  auto orch = Orchestrator::open(std::move(config));
  if (!orch) std::abort();
  // Held by another runtime in this (live) process: the waits never end.
  TaskRecord task;
  task.id = "t-held";
  task.project = "p1";
  task.owner = "a";
  task.state = TaskState::running;
  task.submission = "wr-1";
  task.execution_owner = "runtime-2";
  task.pid = current_process_id();
  task.pid_start = current_process_start();
  if (!store::store_record_put(*store, kTaskRecordKind, task.id, "p1", task.write_json())) std::abort();

  std::stop_source stop;
  std::vector<std::jthread> waits;
  for (int i = 0; i < state.range(0); ++i) {
    waits.emplace_back([&] { (void)qiv::orchestrate::wait_task_end(**orch, "t-held", stop.get_token()); });
  }
  int n = 0;
  for (auto _ : state) {
    auto written = store::store_guarded_txn(*store, "p1", [&](store::StoreTxn& tx) {
      return store::store_tx_record_upsert(tx, "bench_note", "n", Json::object({{"n", ++n}}));
    });
    if (!written) std::abort();
  }
  stop.request_stop();
}
BENCHMARK(BM_WriteWhileWaitsPoll)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const auto ratio =
      qiv::bench::run_for_ratio(argc, argv, "BM_WriteWhileWaitsPoll/20", "BM_WriteWhileWaitsPoll/0");
  if (!ratio) return 0;  // filtered out
  std::printf("a guarded write while 20 waits poll / with none: %.2f\n", *ratio);
  return 0;
}

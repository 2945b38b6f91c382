// A writer's guarded transaction while 20 waits follow a submitted task
// through the store (each re-reads its record every 25 ms), against the same
// write with no wait polling: both in one run, so their ratio shows what the
// polls cost the store's writers. The two go in rounds, the one going first
// changing each round, each round on a store of its own and writing for some
// ten poll periods; the program prints the median of the rounds' ratios and
// their spread, and fails when a write fails.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/interleaved.hpp"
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

constexpr int kRounds = 11;
constexpr int kWaits = 20;
// Ten of the waits' 25 ms periods.
constexpr auto kWriting = std::chrono::milliseconds(250);

// Seconds of one guarded write while `waits` waits poll, the mean of the
// writes made in kWriting; -1 when the setting up or a write failed.
double write_seconds(int waits) {
  qiv::testing::TempDir dir;
  auto store = store::store_open(dir / "store");
  if (!store) return -1;
  OrchestratorConfig config;
  config.project = Project::make("p", "");
  config.project.id = "p1";
  config.store = *store;
  config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
  auto orch = Orchestrator::open(std::move(config));
  if (!orch) return -1;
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
  if (!store::store_record_put(**store, kTaskRecordKind, task.id, "p1", task.write_json())) return -1;

  std::stop_source stop;
  std::vector<std::jthread> polls;
  for (int i = 0; i < waits; ++i) {
    polls.emplace_back([&] { (void)qiv::orchestrate::wait_task_end(**orch, "t-held", stop.get_token()); });
  }
  int n = 0;
  bool failed = false;
  const auto began = std::chrono::steady_clock::now();
  while (!failed && std::chrono::steady_clock::now() - began < kWriting) {
    failed = !store::store_guarded_txn(**store, "p1", [&](store::StoreTxn& tx) {
      return store::store_tx_record_upsert(tx, "bench_note", "n", Json::object({{"n", ++n}}));
    });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop.request_stop();
  return failed ? -1 : seconds / n;
}

}  // namespace

int main() {
  const auto cost = qiv::bench::print_seconds_in_turns(
      "a guarded write while 20 waits poll / with none", [] { return write_seconds(kWaits); },
      [] { return write_seconds(0); }, kRounds);
  return cost ? 0 : 1;
}

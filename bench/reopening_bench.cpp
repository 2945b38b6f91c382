// Reopening a project of 10,000 stored tasks beside listing those rows from
// the store: the loading reads each task once (one listing, one decode, no
// lookup per task), so it should stay within a small factor of the bare
// listing. The two go in rounds, the one going first changing each round, on
// the wall clock (an opening may hand work to the orchestrator's threads);
// the program prints the median of the rounds' ratios and their spread, and
// fails when a call fails.
#include <cstdio>
#include <map>

#include "bench/interleaved.hpp"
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

constexpr int kRounds = 11;
constexpr int kCalls = 5;

auto reopen() {
  static const auto hooks = [] {
    auto made = std::make_shared<OpeningHooks>();
    made->load = load_records;
    return made;
  }();
  OrchestratorConfig config;
  config.project.id = "p-1";
  config.store = filled().store;
  config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
  config.hooks = hooks;
  return Orchestrator::open(std::move(config));
}

bool reopened() { return reopen().has_value(); }

}  // namespace

int main() {
  auto& f = filled();
  // Every task loaded, checked once outside the rounds: copying the tasks
  // out to count them is no part of a reopening.
  if (auto orch = reopen(); !orch || (*orch)->tasks().list().size() != kTasks) {
    std::printf("the reopening did not load the %d tasks\n", kTasks);
    return 1;
  }
  const auto listed = [&] { return qiv::bench::task_rows_listed(*f.store, "p-1", kTasks); };
  const auto cost = qiv::bench::print_seconds_in_turns(
      "reopening 10,000 tasks / listing their rows", [] { return qiv::bench::seconds_per_call(kCalls, reopened); },
      [&] { return qiv::bench::seconds_per_call(kCalls, listed); }, kRounds);
  return cost ? 0 : 1;
}

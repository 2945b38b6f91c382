// One dispatch pass over 1,000 due schedules beside 10,000 tasks, and the
// same pass beside 10 tasks: each due schedule walks the project's tasks
// under the state lock, so the ratio of the two shows what that walk costs
// next to the store work of the pass (read, swap, one re-read per start).
//
//   build/release/bench/qiv_bench_schedule_dispatch
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/store.hpp"

namespace {

using namespace qiv::orchestrate;

constexpr int kSchedules = 1000;
constexpr std::uint64_t kSlot = 1791190800000;

std::filesystem::path make_temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qiv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void dispatch_pass(benchmark::State& state) {
  const auto root = make_temp_root();
  {
    auto store = *qiv::store::store_open(root / "store");
    OrchestratorConfig config;
    config.project.id = "p1";
    config.project.name = "bench";
    config.store = store;
    config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
    auto orch = *Orchestrator::open(std::move(config));
    for (int i = 0; i < kSchedules; ++i) {
      ScheduleRecord schedule;
      schedule.id = "s-" + std::to_string(10000000 + i);
      schedule.project = "p1";
      schedule.agent = "writer";
      schedule.task.objective = "report";
      schedule.when.every_minutes = 60;
      schedule.next_ms = kSlot;
      if (!store_create_schedule_tx(*store, "p1", schedule)) std::abort();
    }
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      TaskRecord task;
      task.id = "t-" + std::to_string(i);
      task.owner = "writer";
      task.state = TaskState::done;
      task.schedule = "s-" + std::to_string(10000000 + i % kSchedules);
      task.slot = kSlot - 3'600'000;
      orch->tasks().put(std::move(task));
    }
    // Admission is the part's own; here each start is accepted at once and
    // records nothing, so every pass finds the same 1,000 due slots.
    ScheduleDispatchServices services;
    services.admit_run = [](Orchestrator&, const ScheduledSubmission&) -> std::expected<std::string, OrchError> {
      return "t-new";
    };
    for (auto _ : state) {
      auto started = dispatch_due_schedules(*orch, services, kSlot);
      if (started.size() != kSchedules) std::abort();
      benchmark::DoNotOptimize(started);
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(dispatch_pass)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// One dispatch pass over 1,000 due schedules beside 10,000 and 100,000
// tasks, each beside the same pass beside 10 tasks: each due schedule
// reaches only its own tasks in the state, and of them only its open ones
// and the one of its slot, so the larger project costs about the same next
// to the store work of the pass (read, swap, one re-read per start);
// target: at most 1.5 times, in CPU time of passes taken in turns. The
// pass's admission is a stand-in, so the store read a real admission makes
// of the schedule's runs is measured beside it: the stored runs of a
// schedule that has none, beside the same tasks stored, read from their
// index and not from every stored task (target: at most 1.5 times). The
// program fails when any costs more or a pass does not start every due
// schedule.
//
//   build/release/bench/qiv_bench_schedule_dispatch
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "bench/verdict.hpp"
#include "qiv/orchestrate/agent_tools/schedule_tools_test_support.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/schedules/schedule_store.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_windows.hpp"

namespace {

using namespace qiv::orchestrate;

constexpr int kSchedules = 1000;
constexpr std::uint64_t kSlot = 1791190800000;

std::filesystem::path make_temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qiv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A project of 1,000 schedules due at kSlot, beside `tasks` finished tasks
// of theirs; every pass finds the same 1,000 due slots.
struct Project {
  std::filesystem::path root = make_temp_root();
  std::shared_ptr<Orchestrator> orch;
  ScheduleDispatchServices services;

  explicit Project(std::int64_t tasks);
  ~Project() {
    orch.reset();
    std::filesystem::remove_all(root);
  }
  // One pass; answers whether it started every due schedule.
  bool pass() {
    auto started = dispatch_due_schedules(*orch, services, kSlot);
    benchmark::DoNotOptimize(started);
    return started.size() == kSchedules;
  }
  // The stored runs of a schedule without any, as a scheduled admission
  // reads them; answers whether the read found none.
  bool stored_runs() {
    auto rows = qiv::store::store_guarded_txn(
        orch->store(), "p1", [](qiv::store::StoreTxn &tx) -> std::expected<std::vector<qiv::Json>, OrchError> {
          return orch_store(qiv::store::store_tx_records_indexed(tx, qiv::store::kTasksBySchedule, "s-none"));
        });
    return rows && rows->empty();
  }
};

Project::Project(std::int64_t tasks) {
  auto store = *qiv::store::store_open(root / "store");
  OrchestratorConfig config;
  config.project.id = "p1";
  config.project.name = "bench";
  config.store = store;
  config.schedule_tools = qiv::orchestrate::testing::agent_schedule_tools();
  orch = *Orchestrator::open(std::move(config));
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
  // The tasks in memory, and stored as the project's own would be.
  const auto stored =
      qiv::store::store_guarded_txn(*store, "p1", [&](qiv::store::StoreTxn &tx) -> std::expected<void, OrchError> {
        for (std::int64_t i = 0; i < tasks; ++i) {
          TaskRecord task;
          task.id = "t-" + std::to_string(i);
          task.project = "p1";
          task.owner = "writer";
          task.objective = "report";
          task.state = TaskState::done;
          task.schedule = "s-" + std::to_string(10000000 + i % kSchedules);
          task.slot = kSlot - 3'600'000;
          QIV_TRY(orch_store(qiv::store::store_tx_record_insert(tx, kTaskRecordKind, task.id, task.write_json())));
          orch->tasks().put(std::move(task));
        }
        return {};
      });
  if (!stored) std::abort();
  // Admission is the part's own; here each start is accepted at once and
  // records nothing.
  services.admit_run = [](Orchestrator &, const ScheduledSubmission &) -> std::expected<std::string, OrchError> {
    return "t-new";
  };
}

void dispatch_pass(benchmark::State &state) {
  Project project(state.range(0));
  for (auto _ : state) {
    if (!project.pass()) state.SkipWithError("a due schedule was not started");
  }
}

// Prints the verdict of `large` beside `small` in `rounds` rounds of
// `calls` calls of each, the one that goes first taking turns; the times of
// one call are shown with `digits` decimals of a millisecond.
bool held_beside(const std::string &figure, int digits, const std::function<bool()> &large,
                 const std::function<bool()> &small, int rounds, int calls) {
  constexpr double kTarget = 1.5;
  bool failed = false;
  const auto cost =
      qiv::bench::interleaved_cpu_cost([&] { failed |= !large(); }, [&] { failed |= !small(); }, rounds, calls);
  if (failed) std::printf("%s: a call failed or found what it should not\n", figure.c_str());
  const std::string now = qiv::bench::interleaved_text(cost, rounds, digits) + ", CPU time";
  return qiv::bench::print_verdict(figure, now, "<= 1.5x", !failed && cost.ratio <= kTarget);
}

}  // namespace

BENCHMARK(dispatch_pass)->Arg(10)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Project small(10);
  bool met = true;
  for (const auto &[tasks, label] : {std::pair{10'000, "10,000"}, std::pair{100'000, "100,000"}}) {
    Project large(tasks);
    // A pass is long (a thousand store transactions), so fewer rounds than
    // the other ratio benches take; CPU time, since the commits' syncs
    // follow the disk and its other writers.
    met &= held_beside(
        std::string("schedule dispatch of 1,000 due schedules beside ") + label + " tasks / beside 10", 1,
        [&] { return large.pass(); }, [&] { return small.pass(); }, 11, 2);
    // A read is short: the rounds and calls of the other ratio benches.
    met &= held_beside(
        std::string("a scheduled admission's read of its schedule's runs beside ") + label +
            " stored tasks / beside 10",
        3, [&] { return large.stored_runs(); }, [&] { return small.stored_runs(); }, 41, 20);
  }
  return met ? 0 : 1;
}

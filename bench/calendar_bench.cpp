// One calendar snapshot of a 62-day window at its limits (1,000 stored
// schedules, 999 tasks and runs, 1,000 events) beside listing the same rows
// with store_record_list: the ratio shows what the snapshot adds to reading
// the rows (the windowed queries, reading every record, one digest per
// schedule and task, the slots, the sort and the size check).
//
//   build/release/bench/qiv_bench_calendar
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/ui/views/calendar.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"

namespace {

using namespace qiv;

constexpr std::uint64_t kFrom = 1'772'323'200'000;  // 2026-03-01T00:00:00Z
constexpr int kSchedules = 1000;
constexpr int kTasks = 500;
constexpr int kRuns = 499;

std::filesystem::path make_temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qiv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// 999 paused schedules and one that plans one slot; tasks and runs spread
// over the window, each an event of its own.
std::shared_ptr<store::Store> filled_store(const std::filesystem::path& root) {
  auto store = *store::store_open(root / "store");
  std::vector<store::RecordPut> rows;
  for (int i = 0; i < kSchedules; ++i) {
    orchestrate::When when;
    when.every_minutes = 60;
    auto schedule = orchestrate::ScheduleRecord::create("p1", "writer", {}, when, 1000 + i);
    schedule.id = "s-" + std::to_string(10000000 + i);
    schedule.task.objective = "count the stock and send a summary";
    schedule.next_ms = kFrom + 3'600'000;
    schedule.paused = i != 0;
    if (i == 0) schedule.when.once = true;
    rows.push_back({std::string(orchestrate::kScheduleKind), schedule.id, "p1", schedule.write_json()});
  }
  for (int i = 0; i < kTasks; ++i) {
    orchestrate::TaskRecord task;
    task.id = "t-" + std::to_string(i);
    task.project = "p1";
    task.owner = "writer";
    task.objective = "count the stock and send a summary";
    task.state = orchestrate::TaskState::done;
    task.schedule = "s-10000001";
    task.created_ms = kFrom + static_cast<std::uint64_t>(i) * 600'000;
    task.finished_ms = task.created_ms + 120'000;
    rows.push_back({std::string(orchestrate::kTaskRecordKind), task.id, "p1", task.write_json()});
  }
  for (int i = 0; i < kRuns; ++i) {
    orchestrate::Run run;
    run.id = "ar-" + std::to_string(i);
    run.project = "p1";
    run.automation = "a-1";
    run.revision.digest = "d";
    run.revision.draft.name = "Nightly";
    run.phase = orchestrate::RunPhase::completed;
    run.created_ms = kFrom + static_cast<std::uint64_t>(i) * 900'000;
    run.updated_ms = run.created_ms + 60'000;
    rows.push_back({std::string(orchestrate::kRunKind), run.id, "p1", rec::write_value(run)});
  }
  if (!store::store_record_put_many(*store, rows)) std::abort();
  return store;
}

void calendar_snapshot(benchmark::State& state) {
  const auto root = make_temp_root();
  {
    auto store = filled_store(root);
    for (auto _ : state) {
      auto doc = ui::calendar_snapshot(*store, "p1", kFrom, kFrom + ui::kCalendarMaxWindowMs, "UTC");
      if (!doc || (*doc)["events"].size() != ui::kCalendarMaxEvents) std::abort();
      benchmark::DoNotOptimize(doc);
    }
  }
  std::filesystem::remove_all(root);
}

void record_list(benchmark::State& state) {
  const auto root = make_temp_root();
  {
    auto store = filled_store(root);
    for (auto _ : state) {
      for (const auto kind : {orchestrate::kScheduleKind, orchestrate::kTaskRecordKind, orchestrate::kRunKind}) {
        auto rows = store::store_record_list(*store, kind, "p1");
        if (!rows) std::abort();
        benchmark::DoNotOptimize(rows);
      }
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(calendar_snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(record_list)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

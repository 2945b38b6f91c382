// A manual start of an automation in a project of 10 tasks and work items
// against one in a project of 10,000, and beside 10 boards of other goals
// against 10,000: the admission finds the board of its goal through the
// store's index of goal keys, never reading the project's tasks, items or
// other boards whole, so it costs about the same in each pair (target: at
// most 1.5 times). Prints both ratios, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bench/interleaved.hpp"

#include "qiv/orchestrate/automation/execution_admission.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/work/boards.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv;
using namespace qiv::orchestrate;

// A bench that cannot go on ends saying why: a half-made store would
// measure the wrong thing.
template <typename E>
void or_stop(const std::expected<void, E>& done, std::string_view what) {
  if (done) return;
  std::fprintf(stderr, "execution_admission: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
               done.error().full_text().c_str());
  std::exit(2);
}

template <typename T>
void put(store::Store& s, std::string_view kind, std::string_view id, const T& record) {
  or_stop(store::store_guarded_txn(s, "p-1", [&](store::StoreTxn& tx) { return store_record(tx, kind, id, record, false); }),
          "writing " + std::string(kind) + " " + std::string(id));
}

// A store of one project with `tasks` tasks and work items, `boards` boards
// of other goals and one automation whose manual starts are admitted.
struct Filled {
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  int admitted = 0;

  Filled(int tasks, int boards);
};

Filled::Filled(int tasks, int boards) {
  auto opened = store::store_open(dir / "store");
  if (!opened) or_stop(std::expected<void, store::StoreError>(std::unexpect, opened.error()), "opening the store");
  store = *opened;
  Project project = Project::make("p", "");
  project.id = "p-1";
  or_stop(store::store_project_put(*store, project), "writing the project");
  const auto filled = store::store_guarded_txn(*store, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    TaskSpec spec;
    spec.objective = "o";
    for (int i = 0; i < boards; ++i) {
      auto board = Board::make("p-1", "user", "Goal " + std::to_string(i), std::nullopt);
      // Ids of their own: 10,000 drawn ones meet a taken one about once in 80 fills.
      char id[16];
      std::snprintf(id, sizeof id, "b-%08x", static_cast<unsigned>(i));
      board.id = id;
      QIV_TRY(orch_store(store::store_tx_record_insert(tx, kBoardKind, board.id, board_record_json(board))));
    }
    for (int i = 0; i < tasks; ++i) {
      auto task = TaskRecord::make("t-" + std::to_string(i), "p-1", "a", spec, std::nullopt, Budget{}, {}, 0);
      QIV_TRY(orch_store(store::store_tx_record_insert(tx, kTaskRecordKind, task.id, task.write_json())));
      auto item = WorkItem::make("p-1", "b-1", "user", "item");
      item.id = "w-" + std::to_string(i);
      QIV_TRY(orch_store(store::store_tx_record_insert(tx, kWorkItemKind, item.id, *item.write_json())));
    }
    return {};
  });
  or_stop(filled, "filling the project");
  Revision revision;
  revision.automation = "a1";
  revision.number = 1;
  revision.draft.name = "n";
  revision.draft.steps.push_back(Step{"s1", "s", ResultAction{}});
  revision.digest = revision_content_digest(revision);
  put(*store, kRevisionKind, "a1/1", revision);
  Definition definition;
  definition.id = "a1";
  definition.project = "p-1";
  definition.revision = 1;
  put(*store, kDefinitionKind, "a1", definition);
}

Filled& filled(int tasks, int boards = 0) {
  static std::map<std::pair<int, int>, std::unique_ptr<Filled>> made;
  auto& f = made[{tasks, boards}];
  if (!f) f = std::make_unique<Filled>(tasks, boards);
  return *f;
}

// One manual start admitted; answers whether it was.
bool admit_once(Filled& f) {
  ExecutionAdmissionRequest request;
  request.automation = "a1";
  request.revision = 1;
  request.origin = ManualOrigin{"r-" + std::to_string(f.admitted++)};
  request.execution_id = execution_id_digest("p-1", "a1", request.origin);
  ManualStart start;
  start.automation = "a1";
  start.expected = 1;
  start.request = std::get<ManualOrigin>(request.origin).request;
  put(*f.store, kManualStartKind, "a1", start);
  AdmissionContext context{"p-1", 1, {}};
  auto admitted = store::store_guarded_txn(*f.store, "p-1", [&](store::StoreTxn& tx) {
    return admit_execution(tx, context, request);
  });
  if (!admitted) std::fprintf(stderr, "execution_admission: an admission failed: %s\n", admitted.error().full_text().c_str());
  return admitted.has_value();
}

void BM_ManualAdmission(benchmark::State& state) {
  Filled& f = filled(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!admit_once(f)) state.SkipWithError("the admission failed");
  }
}
BENCHMARK(BM_ManualAdmission)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ManualAdmissionBesideBoards(benchmark::State& state) {
  Filled& f = filled(0, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!admit_once(f)) state.SkipWithError("the admission failed");
  }
}
BENCHMARK(BM_ManualAdmissionBesideBoards)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // CPU time of the admitting thread, in rounds taken in turns: real time
  // is mostly the commit's sync, which follows the disk and its other
  // writers (bench/card_move_bench.cpp says more).
  const bool tasks_held = qiv::bench::cpu_ratio_held("a manual start beside 10,000 tasks",
                                                      [] { return admit_once(filled(10'000)); },
                                                      [] { return admit_once(filled(10)); }, 1.5);
  const bool boards_held = qiv::bench::cpu_ratio_held("a manual start beside 10,000 boards of other goals",
                                                       [] { return admit_once(filled(0, 10'000)); },
                                                       [] { return admit_once(filled(0, 10)); }, 1.5);
  const bool held = tasks_held && boards_held;
  return held ? 0 : 1;
}

// A chat turn's store write (the guarded save of a finished turn with its
// conversation) while 10 automation runs wait for an approval (each reads
// its run every 100 ms, as the driver's wait does), against the same write
// with no run polling: both in one run, and the ratio printed, so that it
// shows what the runs' polls cost the person's chat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "bench/per_run_reporter.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/orchestrate/automation/run_steps.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/session_txns.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace {

using namespace qiv;
using namespace qiv::orchestrate;

void BM_ChatTurnWhileRunsPoll(benchmark::State& state) {
  qiv::testing::TempDir dir;
  auto store = *store::store_open(dir / "store");
  Project project = Project::make("p", "");
  project.id = "p1";
  if (!store::store_project_put(*store, project)) std::abort();
  SessionRecord held = SessionRecord::make("c-chat", "p1", CarryPolicy{}, std::nullopt);
  if (!store::store_session_put(*store, held.id, "p1", held.write_json().value())) std::abort();

  const auto runs = static_cast<int>(state.range(0));
  for (int i = 0; i < runs; ++i) {
    Run run;
    run.id = "ar-" + std::to_string(i);
    run.project = "p1";
    run.phase = RunPhase::waiting_approval;
    if (!store::store_guarded_txn(*store, "p1", [&](store::StoreTxn& tx) {
          return store_record(tx, kRunKind, run.id, run, false);
        }))
      std::abort();
  }
  std::stop_source stop;
  std::vector<std::jthread> polls;
  for (int i = 0; i < runs; ++i) {
    polls.emplace_back([&, id = "ar-" + std::to_string(i)] {
      while (system_clock()->sleep_for(std::chrono::milliseconds(100), stop.get_token())) {
        if (!poll_run(*store, "p1", id)) std::abort();
      }
    });
  }
  for (auto _ : state) {
    Turn turn = Turn::make(held.turn_count, "what changed?");
    turn.answer = "the report";
    turn.incomplete = false;
    turn.pid.reset();
    const Json value = turn.write_json().value();
    SessionRecord to_write = held;
    to_write.turn_count += 1;
    const std::string result = store::session_result_id(held.id, held.turn_count);
    if (!store::store_session_turn_save(*store, store::TurnSave{held, turn.index, false, value, result, "p1"},
                                        to_write))
      std::abort();
    held = std::move(to_write);
  }
  stop.request_stop();
}
BENCHMARK(BM_ChatTurnWhileRunsPoll)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const auto ratio =
      qiv::bench::run_for_ratio(argc, argv, "BM_ChatTurnWhileRunsPoll/10", "BM_ChatTurnWhileRunsPoll/0");
  if (ratio) std::printf("chat turn write with 10 polling runs / with none: %.3f\n", *ratio);
  return 0;
}

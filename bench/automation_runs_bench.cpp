// A chat turn's store write (the guarded save of a finished turn with its
// conversation) while 10 automation runs wait for an approval (each reads
// its run every 100 ms, as the driver's wait does), against the same write
// with no run polling: both in one run, and the ratio printed, so that it
// shows what the runs' polls cost the person's chat. The two go in rounds,
// the one going first changing each round, each round on a store of its own
// and writing for some ten poll periods; the program prints the median of the
// rounds' ratios and their spread, and fails when a write fails.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/interleaved.hpp"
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

constexpr int kRounds = 11;
constexpr int kRuns = 10;
// Ten of the runs' 100 ms periods.
constexpr auto kWriting = std::chrono::milliseconds(1000);

// Seconds of one turn's save while `runs` runs poll, the mean of the saves
// made in kWriting; -1 when the setting up or a save failed.
double save_seconds(int runs) {
  qiv::testing::TempDir dir;
  auto opened = store::store_open(dir / "store");
  if (!opened) return -1;
  auto store = *opened;
  Project project = Project::make("p", "");
  project.id = "p1";
  if (!store::store_project_put(*store, project)) return -1;
  SessionRecord held = SessionRecord::make("c-chat", "p1", CarryPolicy{}, std::nullopt);
  if (!store::store_session_put(*store, held.id, "p1", held.write_json().value())) return -1;

  for (int i = 0; i < runs; ++i) {
    Run run;
    run.id = "ar-" + std::to_string(i);
    run.project = "p1";
    run.phase = RunPhase::waiting_approval;
    if (!store::store_guarded_txn(*store, "p1", [&](store::StoreTxn& tx) {
          return store_record(tx, kRunKind, run.id, run, false);
        }))
      return -1;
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
  int saves = 0;
  bool failed = false;
  const auto began = std::chrono::steady_clock::now();
  while (!failed && std::chrono::steady_clock::now() - began < kWriting) {
    Turn turn = Turn::make(held.turn_count, "what changed?");
    turn.answer = "the report";
    turn.incomplete = false;
    turn.pid.reset();
    const Json value = turn.write_json().value();
    SessionRecord to_write = held;
    to_write.turn_count += 1;
    const std::string result = store::session_result_id(held.id, held.turn_count);
    failed = !store::store_session_turn_save(*store, store::TurnSave{held, turn.index, false, value, result, "p1"},
                                             to_write);
    held = std::move(to_write);
    ++saves;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop.request_stop();
  return failed ? -1 : seconds / saves;
}

}  // namespace

int main() {
  const auto cost = qiv::bench::print_seconds_in_turns(
      "chat turn write with 10 polling runs / with none", [] { return save_seconds(kRuns); },
      [] { return save_seconds(0); }, kRounds);
  return cost ? 0 : 1;
}

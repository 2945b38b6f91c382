#include "qiv/runtime/harness/parallel_runs.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "qiv/core/threads.hpp"
#include "qiv/core/wait.hpp"

namespace qiv::runtime::harness {
namespace {

// Where the runs leave their results; shared with the run threads.
struct Slots {
  std::mutex mutex;
  std::condition_variable_any finished;
  std::vector<std::optional<RunResult>> results;
};

}  // namespace

BatchOutcome run_planned_batch(const Engine& engine, std::string_view project, const std::vector<PlannedCall>& batch,
                               const TurnSignals& signals, std::stop_token stop) {
  const std::size_t n = batch.size();
  if (n == 0) return std::vector<RunResult>{};

  bool changes_state = false;
  for (const auto& planned : batch) changes_state = changes_state || planned.risk == RiskTier::mutate;
  // A batch that changes state is cut short only by the cancel signal.
  auto cut_short = [&] {
    if (stop.stop_requested() || signals.cancel_fired()) return true;
    return !changes_state && signals.interrupt_fired();
  };
  LinkedStop race{signals.cancel_token(), changes_state ? std::stop_token{} : signals.interrupt_token(), stop};

  auto slots = std::make_shared<Slots>();
  slots->results.resize(n);
  std::vector<Thread> runs;
  runs.reserve(n);
  std::vector<RunResult> delivered;
  delivered.reserve(n);
  std::size_t next_start = 0;

  const std::string project_id(project);
  std::unique_lock lock(slots->mutex);
  while (delivered.size() < n) {
    if (cut_short()) break;
    // Held results count as in flight until they are delivered.
    while (next_start - delivered.size() < kMaxRunsInFlight && next_start < n) {
      const std::size_t index = next_start++;
      const PlannedCall& planned = batch[index];
      runs.emplace_back("qiv-tool-run", [&engine, &planned, &signals, project_id, slots, index](std::stop_token st) {
        CallOptions options;
        options.approved = planned.pre_approved;
        options.scope = signals.cancel;
        options.stop = st;
        RunResult result =
            planned.prepared
                ? engine.execute_decided(project_id, planned.call.name, planned.call.arguments,
                                         planned.prepared, options)
                : engine.execute(project_id, planned.call.name, planned.call.arguments, options);
        {
          std::lock_guard guard(slots->mutex);
          slots->results[index] = std::move(result);
        }
        slots->finished.notify_all();
      });
    }
    if (slots->results[delivered.size()]) {
      delivered.push_back(std::move(*slots->results[delivered.size()]));
      continue;
    }
    const std::size_t awaited = delivered.size();
    qiv::wait(slots->finished, lock, race.token(), [&] { return slots->results[awaited].has_value(); });
  }
  lock.unlock();

  if (delivered.size() == n && !cut_short()) return delivered;

  // Abandoned: every run still going is told to stop and waited for (the
  // engine answers at once then), so no run outlives the batch.
  for (auto& run : runs) run.request_stop();
  runs.clear();
  RunsCancelled cancelled;
  for (const RunResult& result : delivered) {
    if (result) cancelled.invocations.push_back(result->id);
  }
  for (std::size_t i = delivered.size(); i < next_start; ++i) {
    if (slots->results[i] && *slots->results[i]) cancelled.invocations.push_back((*slots->results[i])->id);
  }
  if (signals.cancel) {
    if (auto ended = signals.cancel->finish(); !ended) return RuntimeError::io(ended.error().message);
  }
  return cancelled;
}

}  // namespace qiv::runtime::harness

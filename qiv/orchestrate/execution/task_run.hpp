// Running one task to its end: the waits before a turn (the tasks it runs
// after, its question, its retry time, a paused agent, the agent's lane),
// its capacity, the turn itself, retries, and the recording of its end.
//
//   TaskRunServices services{.turn = my_turn_runner, .clock = clock, .wake = wake};
//   RunOutcome outcome = run_task(orch, task_id, services);   // blocking, one thread per run
//   finish_task(orch, task_id, std::move(outcome), services); // releases the lane permit last
//
// Every wait races the task's cancel scope, read again from the entry before
// each wait, since a suspension gives the task a fresh scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/clock.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/orchestrate/state/stop_reason.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace qiv::orchestrate {

class Orchestrator;
struct ModelBinding;
struct ScheduleDispatchServices;

// One turn at a time runs on an agent's lane; the permit is move-only and
// keeps its lane alive.
class LanePermit {
 public:
  LanePermit(std::shared_ptr<Semaphore> lane, Semaphore::Guard guard)
      : lane_(std::move(lane)), guard_(std::move(guard)) {}
  LanePermit(LanePermit&&) noexcept = default;
  LanePermit& operator=(LanePermit&&) noexcept = default;
  void release() { guard_.release(); }

 private:
  std::shared_ptr<Semaphore> lane_;
  Semaphore::Guard guard_;
};

// "thread/<thread>" for a task on a side thread of its agent, else "default".
std::string task_lane_key(const TaskRecord& task);

struct RunOutcome {
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::optional<LanePermit> lane_permit;  // released by finishing, last
  TaskState state = TaskState::failed;
};

// What one built and run turn ended with.
struct TurnOutcome {
  enum class Kind { Answered, FailedWithResult, Stopped, Retryable, Failed };
  Kind kind = Kind::Failed;
  std::string result;
  std::string error;
  StopReason stop;

  static TurnOutcome answered(std::string r) { return {Kind::Answered, std::move(r), {}, {}}; }
  static TurnOutcome failed_with_result(std::string r, std::string e) {
    return {Kind::FailedWithResult, std::move(r), std::move(e), {}};
  }
  static TurnOutcome stopped(StopReason s) { return {Kind::Stopped, {}, {}, std::move(s)}; }
  static TurnOutcome retryable(std::string e) { return {Kind::Retryable, {}, std::move(e), {}}; }
  static TurnOutcome failed(std::string e) { return {Kind::Failed, {}, std::move(e), {}}; }
};

struct TurnRequest {
  std::string task;
  std::string agent;
  bool resuming = false;
  // The lane of the task's side thread or admitted work; none: the agent's
  // own binding.
  std::shared_ptr<const ModelBinding> lane = nullptr;
};

// Builds and runs one turn; see turn_run.hpp for the one the product uses.
using TurnRunner = std::function<TurnOutcome(Orchestrator&, const TurnRequest&)>;

struct TaskRunServices {
  TurnRunner turn;
  std::shared_ptr<const Clock> clock = system_clock();
  // How often a run whose agent is paused looks again.
  std::chrono::milliseconds suspended_recheck{250};
  // Ends the retries of a failing close at shutdown; none: they never end.
  std::shared_ptr<runtime::CancelScope> runtime_stop;
  // Where the end of a scheduled task is booked; none books nothing.
  std::shared_ptr<const ScheduleDispatchServices> schedules;
};

// Blocking; never fails: every end is an outcome.
RunOutcome run_task(Orchestrator& orch, std::string_view id, const TaskRunServices& services);

// Records the end everywhere it shows; an outcome that is not final puts the
// task back for a later run. Nothing when the task is gone. The outcome's
// lane permit is released last. Close retries sleep on `runtime_stop`. True
// when a final end was recorded: the task's turn tools are then owed their
// release (release_task_tools), which the caller runs once the rest of its
// finish is done, so that a tool slow to let go holds nothing up.
bool finish_task(Orchestrator& orch, std::string_view id, RunOutcome outcome, const TaskRunServices& services);

// Lets go of what the turn tools keep for the task (its browser pages and the
// like), so that a task continued later starts on blank ones. Blocking, up
// to each tool's own limit or `stop`.
void release_task_tools(Orchestrator& orch, std::string_view id, std::stop_token stop);

// Takes the task's run-slot permits (capacity key first, then the task
// limit), showing why it waits; false when the task was stopped first.
[[nodiscard]] bool task_take_capacity(Orchestrator& orch, std::string_view id, const std::string& key);
// Gives the permits back; nothing for a task that is gone or holds none.
void task_release_capacity(Orchestrator& orch, std::string_view id);

// Runs the hooks owed under the scope, retrying after 250 ms, 500 ms ... up
// to every 5 s while the close fails, the task shown waiting with "Could not
// finish this task. Retrying."; false when `stop` ended the retries.
bool close_pending_changes(Orchestrator& orch, std::string_view task, runtime::CancelScope& scope,
                           const Clock& clock, std::stop_token stop);

// ---- Retries ----

inline constexpr std::uint64_t kRetryRecordedFromMs = 10'000;
// 9999-12-31T23:59:59.999Z: the latest time a stored timestamp writes.
inline constexpr std::uint64_t kLatestTimestampMs = 253'402'300'799'999;

// d × 2^min(a − 1, 6) with a delay d, else 500 × 2^min(a, 6); saturating.
std::uint64_t task_retry_delay_ms(std::uint32_t attempts, std::optional<std::uint64_t> retry_delay_ms);
// now + delay, saturating and held at kLatestTimestampMs.
std::uint64_t task_retry_at_ms(std::uint64_t now_ms, std::uint64_t delay_ms);
// Trimmed; over 300 characters, the first 300 and "…".
std::string retry_event_error(std::string_view error);

}  // namespace qiv::orchestrate

// A task's run from the worker's hand-off to its outcome.
#include "qiv/orchestrate/execution/task_run.hpp"

#include <functional>
#include <limits>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/schedules/retry_check.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/general_lanes.hpp"
#include "qiv/orchestrate/state/general_ownership.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/execution/ready_task.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate {

namespace {

using Kind = TurnOutcome::Kind;

RunOutcome ended(TaskState state, std::optional<std::string> error = std::nullopt,
                 std::optional<std::string> result = std::nullopt) {
  return RunOutcome{std::move(result), std::move(error), std::nullopt, state};
}

RunOutcome cancelled_outcome(const StopReason& reason = StopReason::cancelled()) {
  return ended(TaskState::cancelled, cancelled_error(reason));
}

// How a run whose wait its cancel scope ended finishes.
// A stopping runtime puts the task back for the next process.
RunOutcome stop_outcome(Orchestrator& orch, std::string_view id) {
  const auto reason = orch.tasks().stop_reason_or_interrupted(id);
  if (reason.kind == StopKind::BudgetExceeded) return ended(TaskState::failed, "budget exceeded: " + reason.limit);
  if (reason.kind == StopKind::Interrupted) return ended(TaskState::queued);
  return cancelled_outcome(reason.kind == StopKind::Cancelled ? reason : StopReason::cancelled());
}

// The run's model lane is the session the agent's entry holds; an agent
// without one (taken up from the store by this process), or whose clients
// were made for a model account that has since changed or gone, is made
// again from its spec under the creation lock, which binds it anew.
std::expected<void, OrchError> open_model_lane(Orchestrator& orch, const std::string& owner, std::stop_token stop) {
  const auto spec = [&]() -> std::expected<std::optional<AgentSpec>, OrchError> {
    auto agent = orch.agents().get(owner);
    if (!agent) return std::unexpected(unknown_agent_error(owner));
    const auto binding = orch.agents().binding(owner);
    if (binding && (!orch.capacity() || orch.capacity()->binding_current(*binding))) return std::nullopt;
    return std::move(agent->spec);
  };
  if (!QIV_TRY(spec())) return {};
  auto held = orch.agent_tool_lock().acquire(stop);
  if (!held) return std::unexpected(orch_refusal("cancelled"));
  // Another run of the agent may have made it while this one waited.
  auto again = QIV_TRY(spec());
  if (!again) return {};
  QIV_TRY(spawn_agent(orch, std::move(*again), {}, std::move(stop)));
  return {};
}

// A task admitted through a work submission talks through the lane of its
// work, on the model its admission recorded: the agent's model may have
// changed since, and the admitted work must not run on another one. None:
// the task runs on its agent's own binding.
std::expected<std::shared_ptr<const ModelBinding>, OrchError> open_work_lane(Orchestrator& orch, std::string_view id,
                                                                             std::stop_token stop) {
  const auto task = orch.tasks().get(id);
  if (!task || !task->submission || !orch.capacity()) return nullptr;
  // An agent on an agent program keeps its one conversation there, where
  // its work runs too.
  if (orch.agents().program_of(task->owner)) return nullptr;
  auto submission = QIV_TRY(store_load_work_submission(orch, *task));
  if (!submission) return nullptr;
  const auto& admitted = submission->receipt.model;
  const auto key = work_lane_key(orch.project_id(), submission->receipt, task->owner);
  const auto refused = [&]() -> std::unexpected<OrchError> {
    orch.capacity()->lane_close(key);
    return std::unexpected(orch_refusal(std::string(kAdmittedModelUnavailable)));
  };
  // Each is compared in the form its admission recorded: an automation's
  // step froze the model a lease of it named; other admitted work, the spec
  // its lane opened with.
  if (!task->run) {
    auto lane = orch.capacity()->lane_open(key, admitted, stop);
    if (!lane) {
      orch.capacity()->lane_close(key);
      return std::unexpected(std::move(lane.error()));
    }
    if (lane->spec != admitted) return refused();
  }
  auto binding = QIV_TRY(orch.capacity()->open_binding(key, admitted, std::nullopt, std::move(stop)));
  if (task->run && binding.model != admitted) return refused();
  return std::make_shared<const ModelBinding>(std::move(binding));
}

// A task in a side thread talks through a session of its own under the
// thread's key, so that the thread's turns and the agent's main conversation
// do not share one model session. The key is closed when the run ends.
std::expected<std::shared_ptr<const ModelBinding>, OrchError> open_thread_lane(Orchestrator& orch,
                                                                               const std::string& owner,
                                                                               std::string_view thread,
                                                                               std::stop_token stop) {
  const auto agent = orch.agents().get(owner);
  if (!agent) return std::unexpected(unknown_agent_error(owner));
  QIV_TRY(refuse_agent_program(*agent));
  if (!orch.capacity()) return nullptr;
  auto binding = QIV_TRY(orch.capacity()->open_binding(thread_lane_key(orch.project_id(), owner, thread),
                                                       agent->spec.model, std::nullopt, std::move(stop)));
  observe_agent_session(orch, owner, binding);
  return std::make_shared<const ModelBinding>(std::move(binding));
}

// The lane the turn runs on, in this order: the thread's, the admitted
// work's, the agent's own (none: the turn takes the agent's binding).
std::expected<std::shared_ptr<const ModelBinding>, OrchError> open_task_lane(
    Orchestrator& orch, std::string_view id, const std::string& owner, const std::optional<std::string>& thread) {
  const auto stop = orch.tasks().run_token(id)->stop_token();
  if (thread) return open_thread_lane(orch, owner, *thread, stop);
  QIV_TRY(open_model_lane(orch, owner, stop));
  return open_work_lane(orch, id, stop);
}

RunOutcome with_permit(RunOutcome outcome, std::optional<LanePermit>& permit) {
  if (permit) outcome.lane_permit = std::move(permit);
  permit.reset();
  return outcome;
}

// The tasks the run goes after, in order: none when one did not end done.
std::optional<RunOutcome> wait_dependencies(Orchestrator& orch, std::string_view id,
                                            const std::vector<std::string>& after) {
  if (after.empty()) return std::nullopt;
  orch.tasks().requeue(id, TaskState::pending, "tasks " + join_texts(after, ", "));
  for (const auto& dep : after) {
    auto scope = orch.tasks().run_token(id);
    auto end = wait_task_end(orch, dep, scope->stop_token());
    if (scope->is_cancelled()) return stop_outcome(orch, id);
    if (!end) return ended(TaskState::failed, end.error().full_text());
    if (end->state != TaskState::done) {
      return ended(TaskState::failed, "task " + dep + ", which this task runs after, is " +
                                          std::string(task_state_name(end->state)));
    }
  }
  return std::nullopt;
}

// False when the task's scope ended the wait for an answer.
bool wait_question(Orchestrator& orch, std::string_view id) {
  for (;;) {
    // The count is read before the question, so a change in between wakes
    // the wait at once rather than being missed.
    const auto changes = orch.tasks().change_watch(id);
    if (!changes) return true;
    const std::uint64_t seen = changes->current();
    const auto task = orch.tasks().get(id);
    if (!task) return true;
    const bool waiting = task->question && !task->question->answer;
    if (!waiting) return true;
    auto scope = orch.tasks().run_token(id);
    if (!changes->wait_until(scope->stop_token(), [seen](std::uint64_t v) { return v != seen; })) return false;
  }
}

struct Copied {
  std::string owner;
  std::vector<std::string> after;
  std::string lane_key;
  std::optional<std::uint64_t> retry_at;
  std::optional<std::string> thread;
};

std::optional<Copied> copy_task(Orchestrator& orch, std::string_view id) {
  const auto t = orch.tasks().get(id);
  if (!t) return std::nullopt;
  return Copied{t->owner, t->after, task_lane_key(*t), t->retry_at_ms, t->thread};
}

bool take_resume_mark(Orchestrator& orch, std::string_view id) { return orch.tasks().take_reload_mark(id); }

std::shared_ptr<StateWatch<AgentState>> agent_watch(Orchestrator& orch, std::string_view agent) {
  return orch.agents().state_watch(agent);
}

// Waits until the agent's state changes, the recheck period passes, the
// task is stopped or the runtime stops.
void wait_suspended(Orchestrator& orch, std::string_view id, std::string_view owner,
                    const TaskRunServices& services) {
  orch.tasks().requeue_for_turn(id, TaskState::suspended, "agent " + std::string(owner) + " is suspended");
  auto watch = agent_watch(orch, owner);
  if (!watch) return;
  auto scope = orch.tasks().run_token(id);
  std::stop_source timer;
  // A scope the suspension itself fired takes no part in the race.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (!scope->is_cancelled()) on_stop.emplace(scope->stop_token(), [&timer] { timer.request_stop(); });
  // Stopping a run whose scope the suspension already fired cancels nothing
  // new, so the runtime's own stop ends the wait too.
  std::optional<std::stop_callback<std::function<void()>>> on_runtime_stop;
  if (services.runtime_stop) {
    on_runtime_stop.emplace(services.runtime_stop->stop_token(), [&timer] { timer.request_stop(); });
  }
  std::jthread recheck([&timer, &services](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(own, [&both] { both.request_stop(); });
    if (services.clock->sleep_for(services.suspended_recheck, both.get_token())) timer.request_stop();
  });
  std::ignore = watch->wait_until(timer.get_token(), [](AgentState s) { return s != AgentState::suspended; });
}

// Whether the run stops at a retryable end, or sleeps and tries again.
std::optional<RunOutcome> retry_or_fail(Orchestrator& orch, std::string_view id, const std::string& error,
                                        std::optional<LanePermit>& permit, const TaskRunServices& services) {
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 1;
  std::optional<std::uint64_t> delay_base;
  {
    const auto task = orch.tasks().get(id);
    // A task removed meanwhile has nothing left to retry.
    if (!task) return with_permit(ended(TaskState::failed, error), permit);
    attempts = task->attempts;
    max_attempts = task->max_attempts;
    delay_base = task->retry_delay_ms;
  }
  if (attempts >= max_attempts) return with_permit(ended(TaskState::failed, error), permit);
  if (permit) permit->release();
  permit.reset();
  const std::uint64_t delay = task_retry_delay_ms(attempts, delay_base);
  orch.events().emit(ev::TaskRetry{std::string(id), attempts + 1, retry_event_error(error), delay});
  if (delay >= kRetryRecordedFromMs) {
    orch.tasks().set_retry_at(id, task_retry_at_ms(services.clock->unix_ms(), delay));
    if (!task_retry_wait(orch, id, {}, services.clock.get())) return stop_outcome(orch, id);
    return std::nullopt;
  }
  auto scope = orch.tasks().run_token(id);
  if (!services.clock->sleep_for(std::chrono::milliseconds(delay), scope->stop_token())) {
    return stop_outcome(orch, id);
  }
  return std::nullopt;
}

// An assembly that ended before a turn started counts as an attempt, so that
// a lasting fault cannot retry for ever.
void count_unstarted_attempt(Orchestrator& orch, std::string_view id, std::uint32_t attempts_before) {
  orch.tasks().change(id, [attempts_before](TaskRecord& t) {
    if (t.attempts == attempts_before && t.attempts < std::numeric_limits<std::uint32_t>::max()) ++t.attempts;
  });
}

std::uint32_t attempts_of(Orchestrator& orch, std::string_view id) {
  const auto task = orch.tasks().get(id);
  return task ? task->attempts : 0;
}

}  // namespace

std::string task_lane_key(const TaskRecord& task) {
  if (task.thread && !task.conversation && !task.run && !task.submission) return "thread/" + *task.thread;
  return "default";
}

std::uint64_t task_retry_delay_ms(std::uint32_t attempts, std::optional<std::uint64_t> retry_delay_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!retry_delay_ms) return 500ULL << std::min<std::uint32_t>(attempts, 6);
  const std::uint32_t n = attempts == 0 ? 0 : std::min<std::uint32_t>(attempts - 1, 6);
  const std::uint64_t d = *retry_delay_ms;
  if (d > (kMax >> n)) return kMax;
  return d << n;
}

std::uint64_t task_retry_at_ms(std::uint64_t now_ms, std::uint64_t delay_ms) {
  if (now_ms >= kLatestTimestampMs || delay_ms >= kLatestTimestampMs - now_ms) return kLatestTimestampMs;
  return now_ms + delay_ms;
}

std::string retry_event_error(std::string_view error) { return clip_trimmed(error, 300); }

namespace {

RunOutcome run_copied_task(Orchestrator& orch, std::string_view id, const TaskRunServices& services,
                           const Copied& copied, const std::optional<std::string>& thread) {
  const std::string owner = copied.owner;

  if (auto end = wait_dependencies(orch, id, copied.after)) return std::move(*end);
  bool resuming = take_resume_mark(orch, id);
  if (!wait_question(orch, id)) return stop_outcome(orch, id);
  if (copied.retry_at && *copied.retry_at > services.clock->unix_ms()) {
    if (!task_retry_wait(orch, id, {}, services.clock.get())) return stop_outcome(orch, id);
  }

  std::optional<LanePermit> permit;
  for (;;) {
    auto reason = orch.tasks().stop_reason(id);
    if (reason && reason->kind == StopKind::Cancelled) return with_permit(cancelled_outcome(*reason), permit);

    auto state = orch.agents().state_of(owner);
    if (!state) return with_permit(ended(TaskState::failed, unknown_agent_error(owner).full_text()), permit);
    if (*state == AgentState::terminated) {
      return with_permit(ended(TaskState::cancelled, "the agent was terminated"), permit);
    }
    if (*state == AgentState::suspended) {
      // Its agent suspended, the task is at a safe point: a stopping runtime
      // puts it back as it stands for the next process rather than wait
      // here. Not by its stop reason, which a pause mid-turn left as a
      // suspension and which would read as a cancel.
      if (orch.runtime_stopping()) return with_permit(ended(TaskState::queued), permit);
      wait_suspended(orch, id, owner, services);
      continue;
    }
    if (reason && reason->kind == StopKind::Suspend && orch.tasks().run_rearm(id)) resuming = true;

    auto key = copy_task(orch, id);
    if (!key) return with_permit(ended(TaskState::failed, "no task `" + std::string(id) + "`"), permit);
    auto lane = execution_lock_for(orch.store().root(), orch.project_id(), owner, key->lane_key);
    if (!lane) return with_permit(ended(TaskState::failed, lane.error().full_text()), permit);
    auto guard = (*lane)->try_acquire();
    if (!guard) {
      orch.tasks().requeue_for_turn(id, TaskState::queued, "agent " + owner + " is busy");
      auto scope = orch.tasks().run_token(id);
      guard = (*lane)->acquire(scope->stop_token());
      if (!guard) return stop_outcome(orch, id);
    }
    permit.emplace(std::move(*lane), std::move(*guard));

    state = orch.agents().state_of(owner);
    if (!state || *state == AgentState::suspended || *state == AgentState::terminated) {
      permit.reset();
      continue;
    }

    auto model_lane = open_task_lane(orch, id, owner, thread);
    if (!model_lane) {
      if (orch.tasks().run_token(id)->is_cancelled()) return with_permit(stop_outcome(orch, id), permit);
      return with_permit(ended(TaskState::failed, model_lane.error().full_text()), permit);
    }
    // The capacity key is the account of the binding the turn runs on.
    std::string capacity_key;
    if (const auto binding = *model_lane ? *model_lane : orch.agents().binding(owner)) capacity_key = binding->account;
    if (capacity_key.empty()) capacity_key = "default";
    if (!task_take_capacity(orch, id, capacity_key)) return with_permit(stop_outcome(orch, id), permit);

    if (orch.runtime_stopping()) {
      task_release_capacity(orch, id);
      return with_permit(ended(TaskState::queued), permit);
    }

    const std::uint32_t attempts_before = attempts_of(orch, id);
    TurnOutcome turn = services.turn ? services.turn(orch, TurnRequest{std::string(id), owner, resuming, std::move(*model_lane)})
                                     : TurnOutcome::failed("no turn runner");
    const bool requeued = turn.kind == Kind::Stopped && turn.stop.kind == StopKind::Interrupted;
    if (!requeued) orch.tasks().clear_decision_carry(id);
    task_release_capacity(orch, id);

    switch (turn.kind) {
      case Kind::Answered:
        return with_permit(ended(TaskState::done, std::nullopt, std::move(turn.result)), permit);
      case Kind::FailedWithResult:
        return with_permit(ended(TaskState::failed, std::move(turn.error), std::move(turn.result)), permit);
      case Kind::Failed:
        return with_permit(ended(TaskState::failed, std::move(turn.error)), permit);
      case Kind::Retryable: {
        count_unstarted_attempt(orch, id, attempts_before);
        if (auto end = retry_or_fail(orch, id, turn.error, permit, services)) return std::move(*end);
        continue;
      }
      case Kind::Stopped:
        switch (turn.stop.kind) {
          case StopKind::BudgetExceeded:
            return with_permit(ended(TaskState::failed, "budget exceeded: " + turn.stop.limit), permit);
          case StopKind::Interrupted:
            return with_permit(ended(TaskState::queued), permit);
          case StopKind::Suspend:
          case StopKind::Restart:
            if (turn.stop.kind == StopKind::Suspend) orch.tasks().set_suspended(id);
            permit.reset();
            continue;
          case StopKind::Cancelled:
            return with_permit(cancelled_outcome(turn.stop), permit);
        }
    }
  }
}

}  // namespace

RunOutcome run_task(Orchestrator& orch, std::string_view id, const TaskRunServices& services) {
  const auto copied = copy_task(orch, id);
  if (!copied) return ended(TaskState::failed, "no task `" + std::string(id) + "`");
  // A task in a side thread holds the thread's lane while it runs: noted on
  // its agent's entry, so that ending the agent closes it, and ended with the run.
  const auto thread = task_side_thread(orch, id);
  if (!thread) return run_copied_task(orch, id, services, *copied, thread);
  thread_session_open(orch, copied->owner, *thread);
  RunOutcome outcome = run_copied_task(orch, id, services, *copied, thread);
  end_thread_lane(orch, copied->owner, *thread);
  return outcome;
}

}  // namespace qiv::orchestrate

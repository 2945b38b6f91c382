// Recording a task's end everywhere it shows, and the capacity a run holds
// around its turn.
#include <algorithm>
#include <chrono>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/capacity.hpp"
#include "qiv/orchestrate/execution/chat_continuation.hpp"
#include "qiv/orchestrate/execution/outcome_watch.hpp"
#include "qiv/orchestrate/execution/task_run.hpp"
#include "qiv/orchestrate/records/task_mail.hpp"
#include "qiv/orchestrate/schedules/dispatcher.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/changes.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {

namespace {

constexpr std::string_view kRetryingNote = "Could not finish this task. Retrying.";
constexpr std::chrono::milliseconds kFirstCloseDelay{250};
constexpr std::chrono::milliseconds kLongestCloseDelay{5000};

// A run that ended without a final state waits for a later run.
void put_back(Orchestrator& orch, std::string_view id) {
  auto task = orch.tasks().change(id, [](TaskRecord& t) {
    if (!t.submission) {
      t.pid.reset();
      t.pid_start.reset();
    }
  });
  if (!task) return;
  // Ended meanwhile by another road (a cancel that did not wait for this
  // run): putting it back would run a cancelled task again.
  if (!is_unfinished(task->state)) {
    orch.agents().recompute_state(task->owner, false);
    return;
  }
  const bool open_question = task->question && !task->question->answer;
  if (open_question) {
    orch.tasks().requeue(id, TaskState::waiting, "your answer");
  } else if (task->state != TaskState::suspended) {
    orch.tasks().requeue(id, TaskState::queued, std::string(kRestartedReason));
  }
  orch.agents().recompute_state(task->owner, false);
}

// Closes a cancelled task's pending changes; false when the task left the
// table or the runtime stopped meanwhile.
bool close_if_cancelled(Orchestrator& orch, std::string_view id, std::stop_token stop, const Clock& clock) {
  const auto scope = orch.tasks().current_run_token(id);
  if (!scope) return false;
  if (!scope->is_cancelled()) return true;
  return close_pending_changes(orch, id, *scope, clock, stop);
}

// Copies each output artifact from the scope `from` to the scope `to`, all
// or up to the first that fails: "no artifact `<id>` to pass on" for an
// output `from` does not hold, or the store's error.
std::expected<void, OrchError> pass_outputs_to_parent(Orchestrator& orch, std::string_view from,
                                                      std::string_view to, std::span<const ArtifactRef> outputs) {
  for (const auto& output : outputs) {
    auto found = QIV_TRY(orch_store(store::store_artifact_get(orch.store(), from, output.id)));
    if (!found) return std::unexpected(orch_refusal("no artifact `" + output.id + "` to pass on"));
    QIV_TRY(orch_store(store::store_artifact_put(orch.store(), to, *found)));
  }
  return {};
}

// What a finished task made goes to the agent of the task it works under,
// unless an automation run keeps the task's outputs.
void pass_outputs_up(Orchestrator& orch, const TaskRecord& task) {
  if (task.run || task.outputs.empty() || !task.parent) return;
  const auto parent = orch.tasks().get(*task.parent);
  if (!parent) return;
  const auto& parent_owner = parent->owner;
  const auto from = orch.agents().scope(task.owner);
  const auto to = orch.agents().scope(parent_owner);
  if (!from || !to || from->empty() || to->empty()) return;
  if (auto passed = pass_outputs_to_parent(orch, *from, *to, task.outputs); !passed) {
    log::warn(kOrchestratorLog, "could not pass artifacts up: " + passed.error().full_text(), {{"task", task.id}});
  }
}

}  // namespace

bool close_pending_changes(Orchestrator& orch, std::string_view task, runtime::CancelScope& scope,
                           const Clock& clock, std::stop_token stop) {
  // A task removed meanwhile has nothing left to finish: the retries end.
  const auto listed = [&orch, task] { return orch.tasks().contains(task); };
  auto delay = kFirstCloseDelay;
  for (;;) {
    auto closed = scope.finish();
    if (closed) return true;
    log::error(kOrchestratorLog, "could not finish pending task changes",
               {{"task", std::string(task)}, {"error", closed.error().message}});
    if (!listed()) return false;
    orch.tasks().requeue(task, TaskState::waiting, std::string(kRetryingNote));
    if (!clock.sleep_for(delay, stop)) return false;
    delay = std::min(delay * 2, kLongestCloseDelay);
    if (!listed()) return false;
  }
}

bool task_take_capacity(Orchestrator& orch, std::string_view id, const std::string& key) {
  auto slot = orch.tasks().run_slot(id);
  auto held = task_lock_run_slot(orch, id, *slot);
  if (!held) return false;
  auto scope = orch.tasks().run_token(id);
  auto semaphore = capacity_permits_for(orch, key);
  auto key_permit = semaphore->try_acquire();
  if (!key_permit) {
    // The key is full: the take-back of a run's last wait takes both permits,
    // showing "capacity: <key> has n of n slots in use" meanwhile.
    slot->key_permit.reset();
    slot->task_permit.reset();
    slot->key = key;
    slot->waits = 1;
    return task_permits_take_back(orch, id, *slot);
  }
  auto task_permit = orch.task_slots().try_acquire();
  if (!task_permit) {
    orch.tasks().requeue_for_turn(id, TaskState::queued,
                               "capacity: " + std::to_string(orch.task_capacity()) + " tasks running, the limit");
    task_permit = orch.task_slots().acquire(scope->stop_token());
    if (!task_permit) return false;
  }
  slot->key_permit.reset();
  slot->task_permit.reset();
  slot->key = key;
  slot->key_semaphore = std::move(semaphore);
  slot->key_permit = std::move(key_permit);
  slot->task_permit = std::move(task_permit);
  slot->waits = 0;
  return true;
}

void task_release_capacity(Orchestrator& orch, std::string_view id) {
  const auto slot = orch.tasks().clear_wait_targets(id);
  if (!slot) return;  // finishing may have removed it
  auto held = slot->lock.acquire({});
  slot->key_permit.reset();
  slot->task_permit.reset();
}

void release_task_tools(Orchestrator& orch, std::string_view id, std::stop_token stop) {
  for (const auto& release : orch.agent_settings().owner_releases) {
    if (release) release(runtime::task_turn_tool_owner(id), stop);
  }
}

bool finish_task(Orchestrator& orch, std::string_view id, RunOutcome outcome, const TaskRunServices& services) {
  if (is_unfinished(outcome.state)) {
    put_back(orch, id);
    return false;
  }
  const std::stop_token stop = services.runtime_stop ? services.runtime_stop->stop_token() : std::stop_token{};
  if (!close_if_cancelled(orch, id, stop, *services.clock)) return false;

  const std::uint64_t now = orch.now_ms();
  auto ended = orch.tasks().end(id, TaskEnd{outcome.state, outcome.result, outcome.error}, now);
  if (!ended) return false;
  const TaskRecord& task = ended->task;
  const auto& handoff = ended->handoff;

  orch.agents().task_ended(task.owner, id, task.state);
  orch.agents().recompute_state(task.owner, false);
  pass_outputs_up(orch, task);

  if (const auto* from = std::get_if<AgentOrigin>(&task.origin); from && !handoff) {
    bool origin_open = false;
    std::optional<std::string> origin_thread;
    bool origin_found = false;
    if (const auto origin = orch.tasks().get(from->task)) {
      origin_found = true;
      origin_open = is_unfinished(origin->state);
      origin_thread = origin->thread;
    }
    if (!origin_open) {
      auto notice = task_notice_mail(task, origin_found ? origin_thread : std::nullopt, now);
      orch.agents().push_inbox(from->agent, MailParts{notice.from, notice.text, std::string(id), notice.thread, false});
    }
  }

  if (task.state != TaskState::done) {
    for (const auto& child : task.children) orch.tasks().tree_stop(child, StopReason::cancelled());
  }

  std::optional<std::string> shown;
  if (task.result) shown = clip_trimmed(*task.result, 2000);
  orch.events().emit(ev::TaskFinished{std::string(id), task.state, shown, task.error, task.usage, task.run_ms});
  if (const auto* hooks = orch.hooks(); hooks && hooks->settle_work) {
    if (auto settled = hooks->settle_work(orch, task); !settled) {
      log::error(kOrchestratorLog, "could not update its work item",
                 {{"task", std::string(id)}, {"error", settled.error().full_text()}});
    }
  }
  post_task_outcome(orch, task);
  if (task.schedule && services.schedules) schedule_note_run_end(orch, *services.schedules, task, stop);

  orch.tasks().publish_finished(id);
  // The chats that go on now: the one that handed this task off, and the
  // agent's own when this was its chat work.
  if (handoff) continue_chat_with_results(orch, handoff->first, handoff->second.thread);
  if (!task.conversation && !task.run && !task.submission) continue_chat_with_results(orch, task.owner, task.thread);
  // The agent's next turn starts only once this end is recorded.
  outcome.lane_permit.reset();
  return true;
}

}  // namespace qiv::orchestrate

// Creating a task for an agent of the project.
#include "qiv/orchestrate/execution/task_creation.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/task_creation_store.hpp"
#include "qiv/orchestrate/execution/task_inputs.hpp"
#include "qiv/orchestrate/execution/task_pictures.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/work.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {

// Works in three stages: checks and preparation, the store transaction, then memory and events. An
// error before or in the transaction returns without a task having been made; memory and the event
// log learn of the task only after the commit.
std::expected<std::string, OrchError> create_task_for_agent(Orchestrator& orch, std::string_view agent, TaskSpec spec,
                                                            Origin origin, std::optional<std::string> parent,
                                                            std::optional<std::string> handoff_key) {
  auto found = orch.agents().get(agent);
  if (!found) return std::unexpected(unknown_agent_error(agent));
  // A task can wait only for tasks that already exist; one unknown id refuses the whole creation.
  for (const auto& id : spec.after) {
    if (!orch.tasks().contains(id)) return std::unexpected(unknown_task_error(id));
  }
  const AgentRecord owner = std::move(*found);
  if (owner.state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent));
  // Without a checker a spec that names a thread is refused, rather than let through unchecked.
  if (spec.thread) {
    if (!orch.input_checks()) return std::unexpected(orch_runtime_error("agent conversations cannot be checked here"));
    QIV_TRY(orch.input_checks()->conversation_check(owner, *spec.thread));
  }
  if (trim_unicode_whitespace(spec.objective).empty()) {
    return std::unexpected(orch_refusal("a task needs an objective"));
  }
  auto scope = orch.agents().scope(agent);
  if (!scope) return std::unexpected(unknown_agent_error(agent));

  auto images = QIV_TRY(task_images_check(orch.store(), spec, std::holds_alternative<ExternalOrigin>(origin), *scope));

  std::string id = new_task_id();

  // Artifacts are looked up where the asker can see them: in the delegating agent's scope, or in
  // the project's own when there is no agent origin or that agent has no scope.
  std::string source = orch.project_id();
  if (const auto* by_agent = std::get_if<AgentOrigin>(&origin)) {
    if (auto origin_scope = orch.agents().scope(by_agent->agent)) source = std::move(*origin_scope);
  }
  std::vector<ArtifactRef> inputs;
  for (const auto& reference : spec.artifacts) {
    // An empty reference would find the newest artifact of all.
    if (trim_unicode_whitespace(reference).empty()) {
      return std::unexpected(orch_refusal("no artifact `" + reference + "` to pass on"));
    }
    auto found = QIV_TRY(orch_store(store::store_artifact_find(orch.store(), source, reference)));
    if (!found) return std::unexpected(orch_refusal("no artifact `" + reference + "` to pass on"));
    // The artifact is also put in the new owner's scope, as it was found in the asker's. The task
    // then records the found id and name, not the text of the reference.
    QIV_TRY(orch_store(store::store_artifact_put(orch.store(), *scope, *found)));
    inputs.push_back(ArtifactRef{found->id, found->name, artifact_kind_text(found->kind)});
  }

  // The spec's limits win over the agent's one by one: with 20 steps for the agent and 10 in the
  // spec the task gets 10, and a limit the spec leaves out stays the agent's.
  auto task = TaskRecord::make(id, orch.project_id(), std::string(agent), spec, origin,
                               budget_overlay(owner.spec.budget, spec.budget), std::move(inputs), orch.now_ms());
  task.handoff_key = std::move(handoff_key);
  task.parent = parent;
  task.images = std::move(images);

  // A sending turn that stops after this check is as one that stops just
  // after the task was made: the task stays.
  const auto* by_agent = std::get_if<AgentOrigin>(&origin);
  // Only a hand-off carries a key; delegate_task passes none and so skips this check. by_agent
  // points into origin, so origin must not be moved away before this point.
  if (task.handoff_key && by_agent) {
    const bool live = orch.tasks().turn_active(by_agent->task, by_agent->agent) &&
                      orch.agents().can_reach(by_agent->agent, by_agent->task, agent);
    if (!live) return std::unexpected(orch_refusal("the sending turn stopped or its contact changed"));
  }
  // A claim of an item commits and reaches memory inside the work writes,
  // as every change of an item does.
  std::unique_lock<std::mutex> writing;
  // Without an item the lock stays empty. With one it is held until the function returns, so it
  // covers the transaction and the entry into memory below.
  if (spec.item) writing = orch.work().writing();
  auto claimed = QIV_TRY(
      store_create_task_tx(orch.store(), orch.project_id(), spec.objective, spec.item, agent, task, spec.rules));
  // The transaction may have changed task.id, so the id drawn above must not be used for the
  // events or the answer.
  id = task.id;  // a taken id was drawn again
  std::vector<EventKind> created;
  // The claim is announced before the task that made it, and only when an item was claimed.
  if (claimed) created.emplace_back(ev::Work{*claimed, std::string(agent)});
  // Origin and parent are moved only here, at their last use; the record was given its own before.
  created.emplace_back(ev::TaskCreated{id, std::string(agent), std::move(origin), std::move(parent),
                                       clip_trimmed(spec.objective, 300), spec.after});
  // Entered and announced in one step: whatever starts or ends the task
  // meanwhile is logged after its creation.
  orch.events().emit_entering([&] { orch.tasks().enter_created(task, claimed); }, std::move(created));
  return id;
}

std::expected<std::string, OrchError> create_task_and_dispatch(Orchestrator& orch, std::string_view agent,
                                                               TaskSpec spec) {
  auto id = QIV_TRY(
      create_task_for_agent(orch, agent, std::move(spec), Origin{ExternalOrigin{}}, std::nullopt, std::nullopt));
  // The hooks, or this one hook, may be absent; the task is then created and its id answered
  // without a dispatch.
  if (orch.hooks() && orch.hooks()->dispatch_ready) QIV_TRY(orch.hooks()->dispatch_ready(orch, id));
  return id;
}

std::expected<std::string, OrchError> delegate_task(Orchestrator& orch, std::string_view from_agent,
                                                    std::string_view from_task, std::string_view to_agent,
                                                    TaskSpec spec) {
  // Counted before anything is made, so a refused delegation leaves no task behind.
  QIV_TRY(orch.tasks().count_delegation(from_agent, from_task, to_agent));
  // The delegating task is given twice: in the origin, which the brief names, and as the parent.
  auto id = QIV_TRY(create_task_for_agent(orch, to_agent, std::move(spec),
                                          Origin{AgentOrigin{std::string(from_agent), std::string(from_task)}},
                                          std::string(from_task), std::nullopt));
  // Emitted after the creation's own events and before the dispatch, so the log shows the
  // delegation ahead of whatever the dispatch starts.
  orch.events().emit(ev::Delegated{std::string(from_agent), std::string(from_task), std::string(to_agent), id});
  if (orch.hooks() && orch.hooks()->dispatch_ready) QIV_TRY(orch.hooks()->dispatch_ready(orch, id));
  return id;
}

}  // namespace qiv::orchestrate

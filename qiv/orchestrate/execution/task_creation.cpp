// Creating a task for an agent of the project.
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/execution/task_creation_store.hpp"
#include "qiv/orchestrate/execution/task_inputs.hpp"
#include "qiv/orchestrate/execution/task_pictures.hpp"
#include "qiv/orchestrate/records/text_cut.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {

std::expected<std::string, OrchError> Orchestrator::create_task_for_agent(std::string_view agent, TaskSpec spec,
                                                                          Origin origin,
                                                                          std::optional<std::string> parent,
                                                                          std::optional<std::string> handoff_key) {
  auto found = agents().get(agent);
  if (!found) return std::unexpected(no_agent_error(agent));
  for (const auto& id : spec.after) {
    if (!tasks().contains(id)) return std::unexpected(unknown_task_error(id));
  }
  const AgentRecord owner = std::move(*found);
  if (owner.state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent));
  if (spec.thread) {
    if (!input_checks_) return std::unexpected(orch_runtime_error("agent conversations cannot be checked here"));
    QIV_TRY(input_checks_->conversation_check(owner, *spec.thread));
  }
  if (trim_unicode_whitespace(spec.objective).empty()) {
    return std::unexpected(orch_refusal("a task needs an objective"));
  }
  auto scope = agents().scope(agent);
  if (!scope) return std::unexpected(no_agent_error(agent));

  auto images = QIV_TRY(task_images_check(store(), spec, std::holds_alternative<ExternalOrigin>(origin), *scope));

  std::string id = new_task_id();

  std::string source = project_id();
  if (const auto* by_agent = std::get_if<AgentOrigin>(&origin)) {
    if (auto origin_scope = agents().scope(by_agent->agent)) source = std::move(*origin_scope);
  }
  std::vector<ArtifactRef> inputs;
  for (const auto& reference : spec.artifacts) {
    // An empty reference would find the newest artifact of all.
    if (trim_unicode_whitespace(reference).empty()) {
      return std::unexpected(orch_refusal("no artifact `" + reference + "` to pass on"));
    }
    auto found = QIV_TRY(orch_store(store::store_artifact_find(store(), source, reference)));
    if (!found) return std::unexpected(orch_refusal("no artifact `" + reference + "` to pass on"));
    QIV_TRY(orch_store(store::store_artifact_put(store(), *scope, *found)));
    inputs.push_back(ArtifactRef{found->id, found->name, artifact_kind_text(found->kind)});
  }

  auto task = TaskRecord::make(id, project_id(), std::string(agent), spec, origin,
                               budget_overlay(owner.spec.budget, spec.budget), std::move(inputs), now_ms());
  task.handoff_key = std::move(handoff_key);
  task.parent = parent;
  task.images = std::move(images);

  // A sending turn that stops after this check is as one that stops just
  // after the task was made: the task stays.
  const auto* by_agent = std::get_if<AgentOrigin>(&origin);
  if (task.handoff_key && by_agent) {
    const bool live = tasks().turn_active(by_agent->task, by_agent->agent) &&
                      agents().can_reach(by_agent->agent, by_agent->task, agent);
    if (!live) return std::unexpected(orch_refusal("the sending turn stopped or its contact changed"));
  }
  auto claimed = QIV_TRY(store_create_task_tx(store(), project_id(), spec.objective, spec.item, agent, task, spec.rules));
  id = task.id;  // a taken id was drawn again
  tasks().enter_created(task, claimed);
  if (claimed) events().emit(ev::Work{std::move(*claimed), std::string(agent)});
  events().emit(ev::TaskCreated{id, std::string(agent), std::move(origin), std::move(parent),
                             trim_and_cut(spec.objective, 300), spec.after});
  return id;
}

}  // namespace qiv::orchestrate

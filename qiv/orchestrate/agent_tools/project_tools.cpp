/*
 * Carries out the agents tools that a task's turn may call. `project_agent_tool_config` first
 * records who is calling, for which task, and which agents it may hand work to; `agent_tool_call`
 * then takes that config with each call, locks the orchestrator and passes the input to the
 * handler of the action. The config is a picture of one moment, so a delegation takes the name
 * from it while `delegate_task` decides by the present state. Bad input and refusals by the
 * orchestrator both come back as tool errors for the model to read.
 */
#include "qiv/orchestrate/agent_tools/project_tools.hpp"

#include <algorithm>
#include <utility>

#include "qiv/orchestrate/agent_tools/colleague_tools.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/execution/outcome_watch.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/execution/task_wait.hpp"
#include "qiv/orchestrate/execution/turn_tools.hpp"
#include "qiv/orchestrate/schedules/schedule_tool.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"

namespace qiv::orchestrate {

namespace {

// Results of started colleagues come back to the chat by themselves when the
// task is the person's own request, or continues one, and the agent is not
// an outside agent program.
bool results_return(const AgentRecord& agent, const TaskRecord& task) {
  if (agent.model.starts_with("agent:")) return false;
  const bool no_origin = std::holds_alternative<ExternalOrigin>(task.origin);
  // Any one of these marks, such as `reply` or `schedule`, means the task did not come directly
  // from the person. It can then still qualify by `continues`, for which `person` is not asked.
  const bool straight_from_person = task.person && !task.group_turn && !task.reply && no_origin && !task.run &&
                                    !task.schedule && !task.conversation && !task.submission && !task.item;
  return straight_from_person || (no_origin && task.continues);
}

std::expected<Json, ToolError> message(Orchestrator& orch, const AgentToolConfig& config, const Json& input) {
  constexpr std::string_view kAction = "agents.message";
  // Resolved against the agents reachable now, not against the lists in the config.
  auto target = orch.agents().resolve_reachable(config.agent, config.task, input_text(input, "to"));
  if (!target) return std::unexpected(ToolError::bad_input(std::string(kAction), std::move(target).error()));
  // Both conditions must hold. An agent that may mutate can still be messaged when the caller
  // reaches it by more than a shared group.
  if (orch.agents().group_only_contact(config.agent, *target) && orch.agents().allows_mutation(*target)) {
    return std::unexpected(ToolError::bad_input(
        std::string(kAction), "`" + *target + "` acts without asking; use agents.start to ask it for work"));
  }
  // A success carries a bool: true if the text went into a running task, false if it waits in the
  // inbox. An empty text is refused here.
  auto into_running = orch.agents().deliver_message(CallerIdentity::agent(config.agent, config.task), *target,
                                                 input_text(input, "text"), "", std::nullopt);
  if (!into_running) return std::unexpected(tool_error_of(into_running.error()));
  Json out = Json::object();
  out["to"] = *target;
  out["delivered"] = *into_running ? "into its running task" : "kept for its next task";
  return out;
}

std::expected<Json, ToolError> delegate(Orchestrator& orch, const AgentToolConfig& config, const Json& input,
                                        std::stop_token stop) {
  constexpr std::string_view kAction = "agents.delegate";
  std::vector<std::string> names;
  for (const auto& t : config.delegate_targets) names.push_back(t.name);
  // The name is matched only against the targets listed when the config was built, and the error
  // text names those same agents.
  auto target = orch.agents().resolve_listed(config.agent, names, input_text(input, "to"));
  if (!target) return std::unexpected(ToolError::bad_input(std::string(kAction), std::move(target).error()));
  TaskSpec spec;
  // Input that is not an object has no `find` to call, so it counts as having no artifacts; a
  // value that is not an array is ignored.
  if (auto it = input.is_object() ? input.find("artifacts") : input.end(); it != input.end() && it->is_array()) {
    spec.artifacts = artifact_ids_read(*it);
  }
  spec.objective = input_text(input, "objective");
  spec.context = input_text(input, "context");
  // Checked before `delegate_task`, so a missing objective creates no task and uses up none of the
  // budget.
  if (spec.objective.empty()) {
    return std::unexpected(ToolError::bad_input(std::string(kAction), "an objective is required"));
  }
  const bool wait = input_wait_flag(input);
  auto id = delegate_task(orch, config.agent, config.task, *target, std::move(spec));
  if (!id) return std::unexpected(tool_error_of(id.error()));
  // The child is already stored at this point. Its id is what the model later gives to
  // `agents.wait`.
  if (!wait) {
    Json out = Json::object();
    out["task"] = *id;
    out["agent"] = *target;
    out["state"] = "queued";
    return out;
  }
  const std::string ids[] = {*id};
  // Blocks this turn until the child has ended, or until the wait fails. One id goes in, so the
  // front record is that child's.
  auto ended = wait_for_tasks(orch, config.task, ids, std::move(stop));
  if (!ended) return std::unexpected(tool_error_of(ended.error()));
  return task_outcome_json(ended->front());
}

std::expected<Json, ToolError> wait_for(Orchestrator& orch, const AgentToolConfig& config, const Json& input,
                                        std::stop_token stop) {
  std::vector<std::string> children;
  for (auto& id : input_strings(input, "tasks")) {
    // Keeps only direct children of the calling task. Waiting for its own parent would never end,
    // as the parent waits for this task. Other ids are dropped without a word as long as one child
    // remains.
    if (orch.tasks().has_parent(id, config.task)) children.push_back(std::move(id));
  }
  if (children.empty()) {
    return std::unexpected(ToolError::bad_input("agents.wait", "name tasks you delegated from this task"));
  }
  auto ended = wait_for_tasks(orch, config.task, children, std::move(stop));
  if (!ended) return std::unexpected(tool_error_of(ended.error()));
  Json tasks = Json::array();
  for (const auto& record : *ended) tasks.push_back(task_outcome_json(record));
  return Json::object({{"tasks", std::move(tasks)}});
}

}  // namespace

AgentToolConfig project_agent_tool_config(Orchestrator& orch, std::string_view agent, std::string_view task) {
  AgentToolConfig config;
  config.agent = std::string(agent);
  config.task = std::string(task);
  // Weak, so a config kept by a turn does not hold the orchestrator open.
  config.orchestrator = orch.weak_from_this();
  const auto self = orch.agents().get(agent);
  // An unknown agent gets a config with its names and the orchestrator but no targets, so every
  // name given to `agents.delegate` fails to resolve.
  if (!self) return config;
  const AgentSpec& spec = self->spec;
  auto others = orch.agents().list();
  std::ranges::sort(others, {}, &AgentRecord::name);  // the targets are listed by name
  for (const auto& other : others) {
    const std::string& name = other.name;
    // The caller is left out even when its list holds `*`, and so are terminated agents.
    if (name == agent || other.state == AgentState::terminated) continue;
    if (std::ranges::any_of(spec.delegates_to, [&](const std::string& p) { return p == "*" || p == name; })) {
      config.delegate_targets.push_back({name, other.spec.role});
    }
    // Judged apart from delegation, so an agent may be in either list, in both or in neither.
    if (orch.agents().can_reach(agent, task, name)) config.start_targets.push_back({name, other.spec.title});
  }
  if (auto t = orch.tasks().get(task)) config.results_return = results_return(*self, *t);
  // The agent's tool entries are patterns, so one wider than the exact name can also allow
  // creating.
  config.may_create =
      std::ranges::any_of(spec.tools, [](const std::string& p) { return tool_pattern_matches(p, "agents.create"); });
  return config;
}

std::expected<Json, ToolError> agent_tool_call(const AgentToolConfig& config, std::string_view action,
                                               const Json& input, const runtime::CallContext& context) {
  // Held to the end of the call, so the orchestrator outlives what it does.
  auto orch = config.orchestrator.lock();
  if (!orch) return std::unexpected(ToolError::tool("the orchestrator is gone"));
  if (action == "agents.message") return message(*orch, config, input);
  if (action == "agents.delegate") return delegate(*orch, config, input, context.stop);
  if (action == "agents.wait") return wait_for(*orch, config, input, context.stop);
  if (action == "agents.create") return create_colleague(*orch, config, input, context.stop);
  if (action == "agents.start") return start_independent(*orch, config, input, context.stop);
  if (action == "agents.schedule" || action == "agents.unschedule") {
    const auto& offer = config.schedule_offer;
    // An action that was not offered gets the same answer as one that does not exist. Each of the
    // two actions needs its own flag in the offer.
    if (!offer || !(action == "agents.schedule" ? offer->schedule : offer->unschedule)) {
      return std::unexpected(ToolError::unknown_action(std::string(action)));
    }
    // The chat is taken from the task and not from the model's input, so the model cannot choose
    // another one. A task without a chat is refused by the schedule tool.
    const ScheduleToolContext schedule{orch, task_result_conversation(*orch, config.task), std::nullopt, config.agent,
                                       offer->auto_approve};
    return schedule_tool_call(schedule, orch->schedule_tools(), action, input);
  }
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

std::vector<std::string> ProjectAgentTools::extras(const std::vector<std::string>& work_keys) const {
  auto orch = config_.orchestrator.lock();
  // With the orchestrator gone there is nothing to report, so the list is empty and no error is
  // raised.
  return orch ? handed_off_task_lines(*orch, work_keys) : std::vector<std::string>{};
}

runtime::ToolResult ProjectAgentTools::call(std::string_view action, const Json& input,
                                            const runtime::CallContext& context) const {
  // A refusal is passed on unchanged; only a success is wrapped as a tool output.
  auto value = agent_tool_call(config_, action, input, context);
  if (!value) return std::unexpected(std::move(value).error());
  runtime::ToolOutput out;
  out.value = std::move(*value);
  return out;
}


}  // namespace qiv::orchestrate

/*
 * Carries out an agent turn's calls to create a persistent colleague or hand a brief to another
 * agent, and describes the tasks a turn handed off. Both calls check their input first, then wait
 * for the orchestrator's creation lock and keep it until they return. Under it they look for a
 * stored record with the same request key: a match is answered from that record, and only a new
 * request is measured against the conversation's allowance and made. The key is stored with the
 * new agent or task, which is how a retried turn finds its earlier work.
 */
#include "qiv/orchestrate/agent_tools/colleague_tools.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/digest.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/state/agent_names.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/turn_activity.hpp"
#include "qiv/orchestrate/execution/turn_tools.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/models/model_checks.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"

namespace qiv::orchestrate {

namespace {

// Passed to bad_input so that the refusal names the tool, as in "invalid input for `agents.start`:
// ...".
constexpr std::string_view kStart = "agents.start";

// Built from the same constants the check in create_colleague uses, so the text and the check
// change together. The name is measured in bytes, the other two in characters.
std::string colleague_limits() {
  return fmt::format("name: at most {} bytes; role: 1 to {} characters; instructions: at most {} characters",
                     kAgentNameMaxBytes, kRoleChars, kInstructionChars);
}

// The counterpart for start_independent. The context has no lower bound, so a brief may consist of
// an objective alone.
std::string brief_limits() {
  return fmt::format("objective: 1 to {} characters; context: at most {} characters", kObjectiveChars, kContextChars);
}

// An absent value becomes null instead of being dropped, so the digested object has the same
// fields whether or not a model or reasoning was chosen.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// For input that is well formed but not permitted in the current state; malformed input goes
// through ToolError::bad_input instead. The caller reads this one as "tool error: ...".
std::unexpected<ToolError> refused(std::string text) { return std::unexpected(tool_error_of(orch_refusal(std::move(text)))); }

// Serves both a new agent and a repeated call, so the two replies have one shape. The state is
// read from the record passed in, and its value is the index into the names table.
Json created_reply(const AgentRecord& agent) {
  Json out = Json::object();
  out["agent"] = agent.name;
  out["role"] = agent.spec.role;
  out["state"] = std::string(rec::EnumForm<AgentState>::names[static_cast<std::size_t>(agent.state)]);
  return out;
}

// The status part of a handed-off task's line.
std::string handoff_status(const TaskRecord& task) {
  const std::string state(task_state_name(task.state));
  // The order decides which text wins: an unfinished task is reported as under way whatever else
  // it holds, and an error comes before a result. A cancelled task with neither falls through to
  // its bare state name.
  if (is_unfinished(task.state)) return state + ", still under way; its result is posted in this chat";
  if (task.error) return state + ": " + clip_trimmed(*task.error, 120);
  if (task.result) return "finished: " + clip_trimmed(*task.result, 160);
  return state;
}

}  // namespace

// The caller passes the name already lower-cased and hyphenated, so "Data Scientist" and
// "data-scientist" give one key. The prefix adds 10 characters to 64 hex digits, 74 in all.
// Changing the order or form of the array would make stored agents stop matching their repeated
// requests.
std::string colleague_request_key(std::string_view agent, std::string_view task, std::string_view name,
                                  std::string_view role, std::string_view instructions, const ModelChoice& choice) {
  Json model = Json::object({{"model", optional_text(choice.model)}, {"reasoning", optional_text(choice.reasoning)}});
  return prefixed_digest("colleague:", Json::array({std::string(agent), std::string(task), std::string(name),
                                                    std::string(role), std::string(instructions), std::move(model)}));
}

// A JSON array keeps the borders between the fields, so moving text from the objective to the
// context gives another key. The sending task is included, so the same brief from another turn is
// a new hand-off.
std::string handoff_key(std::string_view task, std::string_view target, std::string_view objective,
                        std::string_view context) {
  return digest_of_json(
      Json::array({std::string(task), std::string(target), std::string(objective), std::string(context)}));
}

std::expected<void, OrchError> inherit_project_workspace(Orchestrator& orch, std::string_view creator,
                                                         const AgentRecord& made) {
  const auto scope = orch.agents().scope(creator);
  // Nothing to inherit counts as success here and below; only a store failure becomes an error.
  if (!scope) return {};
  auto own = QIV_TRY(orch_store(store::store_project_get(orch.store(), *scope)));
  if (!own || !own->parent || !own->workspace) return {};
  auto project = QIV_TRY(orch_store(store::store_project_get(orch.store(), made.scope)));
  // A workspace that is already set is never replaced, so running this twice changes nothing more.
  if (!project || project->workspace) return {};
  project->workspace = own->workspace;
  QIV_TRY(orch_store(store::store_project_put(orch.store(), *project)));
  return {};
}

std::expected<Json, ToolError> create_colleague(Orchestrator& orch, const AgentToolConfig& config, const Json& input,
                                                std::stop_token stop) {
  // The name is normalised before it is checked, hashed or looked up, so all three see one
  // spelling: " Data Scientist " becomes "data-scientist".
  std::string name = to_lower_full(input_text(input, "name"));
  std::ranges::replace(name, ' ', '-');
  const std::string role = input_text(input, "role");
  const std::string instructions = input_text(input, "instructions");
  // A name outside the agent-name alphabet would make keys ("<project>/a/b")
  // that name other records, so it is refused with the same limits.
  const std::size_t role_chars = utf8::char_count(role);
  if (!agent_name_is_valid(name) || role_chars == 0 || role_chars > kRoleChars ||
      utf8::char_count(instructions) > kInstructionChars) {
    return std::unexpected(ToolError::bad_input(std::string(kAgentsCreateAction), colleague_limits()));
  }
  auto choice = model_reasoning_choice_read(input);
  if (!choice) return std::unexpected(ToolError::bad_input(std::string(kAgentsCreateAction), choice.error().message));
  // The key covers the choice as it was asked for, before the creator's model is filled in. A
  // change of the creator's model between two tries therefore does not turn the repeat into a
  // different request.
  const std::string key = colleague_request_key(config.agent, config.task, name, role, instructions, *choice);

  // Held to the end of the function, through the model check and the spawn. Releasing it earlier
  // would let two calls both find the name free or both pass the allowance.
  auto held = orch.agent_tool_lock().acquire(stop);
  if (!held) return std::unexpected(ToolError::tool("the creation was stopped"));

  // These outlive the block below, which fills either `repeated` or `spec`, and `turn` in both
  // cases.
  std::optional<AgentRecord> repeated;
  AgentSpec spec;
  CreatingTurn turn;
  {
    // Copies read under the creation lock, which every creation holds.
    const auto self = orch.agents().get(config.agent);
    if (!self) return std::unexpected(tool_error_of(unknown_agent_error(config.agent)));
    const auto& patterns = self->spec.tools;
    // The permission is read from the agent's current record on each call, so a change to its tool
    // patterns takes effect at once.
    if (std::ranges::none_of(patterns, [](const std::string& p) { return tool_pattern_matches(p, kAgentsCreateAction); })) {
      return refused("this agent may not create agents");
    }
    auto context = orch.agents().creation_context(config.agent, config.task);
    if (!context) return std::unexpected(tool_error_of(context.error()));
    turn = std::move(*context);
    if (auto existing = orch.agents().get(name)) {
      // Only the same task with the same key is a repeat. This lookup comes before the allowance
      // check, so a retry still gets its agent when that agent was the last one allowed.
      if (existing->creation_task != config.task || existing->creation_request != key) {
        return refused("agent `" + name + "` already exists; use agents.start");
      }
      repeated = std::move(*existing);
    } else {
      if (turn.created >= turn.limit) return refused("this request may create " + std::to_string(turn.limit) + " agents");
      spec = colleague_spec(*self, name, role, instructions, "");
      std::optional<std::string> inherited;
      // An empty turn model means there is none to inherit, which is passed on as nullopt and not
      // as an empty name.
      if (!turn.model.empty()) inherited = turn.model;
      auto model = resolve_model_choice(*choice, inherited);
      if (!model) return std::unexpected(tool_error_of(model.error()));
      spec.model = std::move(*model);
    }
  }
  if (repeated) return created_reply(*repeated);

  // A program's name is no model: making the agent resolves it against the
  // runtime's programs.
  if ((choice->model || choice->reasoning) && spec.model && !agent_program_name(*spec.model)) {
    // Reached only when the call itself chose a model or reasoning; a model inherited unchanged
    // skips this check.
    const auto& models = orch.capacity();
    if (!models) return std::unexpected(ToolError::tool(std::string(kModelUnavailable)));
    if (auto checked = models->check_spec(*spec.model, stop); !checked) {
      return std::unexpected(tool_error_of(checked.error()));
    }
  }
  SpawnOptions options;
  // The creating task and its conversation root are recorded on the agent along with the key. The
  // repeat check above compares the task and the key.
  options.creator = SpawnOptions::Creator{config.task, turn.root};
  options.creation_request = key;
  auto made = spawn_agent(orch, std::move(spec), std::move(options), stop);
  if (!made) return std::unexpected(tool_error_of(made.error()));
  // A failure here leaves the agent made; a repeat of the call finds it.
  if (auto inherited = inherit_project_workspace(orch, config.agent, *made); !inherited) {
    return std::unexpected(tool_error_of(inherited.error()));
  }
  return created_reply(*made);
}

std::expected<Json, ToolError> start_independent(Orchestrator& orch, const AgentToolConfig& config, const Json& input,
                                                 std::stop_token stop) {
  // Resolved before the lock is taken, so bad input is refused without waiting. Reach is checked
  // again below, since it may change while this call waits.
  auto target = orch.agents().resolve_reachable(config.agent, config.task, input_text(input, "to"));
  if (!target) return std::unexpected(ToolError::bad_input(std::string(kStart), std::move(target).error()));
  TaskSpec brief;
  brief.objective = input_text(input, "objective");
  brief.context = input_text(input, "context");
  const std::size_t objective_chars = utf8::char_count(brief.objective);
  if (objective_chars == 0 || objective_chars > kObjectiveChars || utf8::char_count(brief.context) > kContextChars) {
    return std::unexpected(ToolError::bad_input(std::string(kStart), brief_limits()));
  }

  auto held = orch.agent_tool_lock().acquire(stop);
  if (!held) return std::unexpected(ToolError::tool("the start was stopped"));
  if (!orch.agents().can_reach(config.agent, config.task, *target)) {
    return refused(config.agent + " may not contact " + *target);
  }
  const std::string key = handoff_key(config.task, *target, brief.objective, brief.context);

  std::optional<std::string> task;
  {
    // Read under the creation lock, which every hand-off of a turn holds.
    std::vector<TaskRecord> all = orch.tasks().list();
    std::ranges::sort(all, {}, &TaskRecord::id);  // the first by id holds the key
    for (const auto& t : all) {
      if (t.handoff_key != key) continue;
      // Compares the stored fields as well as the key, because a task can change after it was
      // made. Answering with such a task would pass it off as the brief that was sent.
      if (t.owner != *target || t.objective != brief.objective || t.context != brief.context) {
        return refused("the handoff key already names a different request");
      }
      task = t.id;
      break;
    }
    // These checks apply to new hand-offs only. A repeat is still answered after the sending turn
    // has ended or the allowance is used up.
    if (!task) {
      const auto calling = std::ranges::find(all, config.task, &TaskRecord::id);
      if (calling == all.end()) return std::unexpected(tool_error_of(unknown_task_error(config.task)));
      if (!orch.tasks().turn_active(config.task, config.agent)) return refused("the sending turn is no longer active");
      auto root = orch.tasks().conversation_root(config.task);
      if (!root) return std::unexpected(tool_error_of(root.error()));
      const auto root_task = std::ranges::find(all, *root, &TaskRecord::id);
      if (root_task == all.end()) return std::unexpected(tool_error_of(unknown_task_error(*root)));
      // Worked out from the root task and the calling task together, while the count covers the
      // whole conversation. With an allowance of 8 and 8 hand-offs counted, the ninth is refused.
      const auto allowance = creation_allowance(*root_task, *calling);
      if (orch.tasks().handoff_count_under_root(*root) >= allowance) {
        return refused("this request may start " + std::to_string(allowance) + " independent turns");
      }
    }
  }
  if (!task) {
    // The key is stored on the task, where the loop above finds it when the call is repeated.
    auto made = create_task_for_agent(orch, *target, std::move(brief), Origin{AgentOrigin{config.agent, config.task}},
                                           std::nullopt, key);
    if (!made) return std::unexpected(tool_error_of(made.error()));
    task = std::move(*made);
    // The hooks are optional. Only a task made by this call is offered; a repeat returns the known
    // id without a second offer.
    if (const auto* hooks = orch.hooks(); hooks && hooks->dispatch_ready) {
      if (auto offered = hooks->dispatch_ready(orch, *task); !offered) {
        return std::unexpected(tool_error_of(offered.error()));
      }
    }
  }
  Json out = Json::object();
  out["task"] = *task;
  out["agent"] = *target;
  out["independent"] = true;
  out["comes_back"] = config.results_return;
  return out;
}

std::vector<std::string> handed_off_task_lines(Orchestrator& orch, const std::vector<std::string>& work_keys) {
  std::vector<std::string> lines;
  // Without keys no line can match, so the task list is not read.
  if (work_keys.empty()) return lines;
  for (const auto& task : orch.tasks().list()) {
    // A task without a work key is skipped, whatever keys were asked for.
    if (!task.work || std::ranges::find(work_keys, *task.work) == work_keys.end()) continue;
    lines.push_back("handed off to " + task.owner + " (task " + task.id + "): " + clip_trimmed(task.objective, 100) +
                    " (" + handoff_status(task) + ")");
  }
  return lines;
}

}  // namespace qiv::orchestrate

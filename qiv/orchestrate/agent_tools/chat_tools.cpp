/*
 * Gives a chat its `agents` tools: it describes them to the model and carries out the calls.
 * Descriptors are built from texts about the current agents, capabilities and schedules, and are
 * kept under those same texts for reuse. A call enters through `call`, is dispatched by action
 * name in call_json, and ends in delegate, wait, create or the shared schedule tool code. The
 * optional result conversation runs through all of this: it decides where a task reports, how
 * waiting is done and what the model is told about results. Agent creation is serialized by a lock
 * held in the orchestrator.
 */
#include "qiv/orchestrate/agent_tools/chat_tools.hpp"

#include <algorithm>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/execution/agent_programs.hpp"
#include "qiv/orchestrate/execution/task_creation.hpp"
#include "qiv/orchestrate/state/agent_names.hpp"
#include "qiv/orchestrate/execution/agent_end.hpp"
#include "qiv/orchestrate/execution/outcome_watch.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

namespace {

using runtime::ActionDescriptor;

// These names serve the descriptors, the dispatch in call_json and the error texts alike, so what
// the model is offered and what is accepted cannot drift apart.
constexpr std::string_view kDelegate = "agents.delegate";
constexpr std::string_view kWait = "agents.wait";

// Marks the tool's reuse as volatile, where the project catalogue leaves the default. `required`
// is written as given, so callers pass at least one name.
ActionDescriptor volatile_tool(std::string name, std::string summary, std::vector<std::string> required,
                               Json properties) {
  auto d = ActionDescriptor::make(std::move(name), std::move(summary), RiskTier::observe);
  d.reuse = runtime::Reuse::volatile_;
  d.input_schema = Json::object();
  d.input_schema["type"] = "object";
  d.input_schema["required"] = std::move(required);
  d.input_schema["properties"] = std::move(properties);
  return d;
}


// Quotes the earlier task's objective, so the model can tell whether the running task is the one
// it meant and does not hand the same work off twice.
std::string taken_up_note(std::string_view objective) {
  return "this is the hand-off made before the interruption, still under way: " + std::string(objective) +
         ". Hand off again only for different work";
}

}  // namespace

// Bundles what the schedule tools need in order to act. The agent-end part is added to the bundle
// by with_schedule_agent_end, and agents are made through spawn_agent, the same function create()
// uses. The result is shared as const, so it is complete before it is handed out.
std::shared_ptr<const ScheduleToolServices> agents_schedule_services(ScheduleDispatchServices runs) {
  auto services = std::make_shared<ScheduleToolServices>();
  services->runs = std::move(runs);
  with_schedule_agent_end(*services);
  services->make_agent = [](Orchestrator& orch, AgentSpec spec) { return spawn_agent(orch, std::move(spec)); };
  return services;
}

ChatAgentTools::ChatAgentTools(std::optional<std::string> result_conversation, std::optional<std::string> time_zone,
                               std::shared_ptr<Orchestrator> orchestrator, ChatToolServices services)
    : result_conversation_(std::move(result_conversation)),
      time_zone_(std::move(time_zone)),
      orch_(std::move(orchestrator)),
      services_(std::move(services)) {}

// Built anew for each use from the members. No agent is named and auto approval is off, unlike in
// the project catalogue, which passes its own agent and the offer's flag.
ScheduleToolContext ChatAgentTools::schedule_context() const {
  return ScheduleToolContext{orch_, result_conversation_, time_zone_, std::nullopt, false};
}

// Lists each namespace once, in the order the engine first yields it, and is empty without an
// engine. Both the descriptor text and the check in create() use it, so the model is shown the
// names that will be accepted.
std::vector<std::string> ChatAgentTools::capability_choices() const {
  std::vector<std::string> out;
  if (!services_.engine) return out;
  // The engine's own list for the project: an engine derived for the turn
  // would offer exactly these, and building one for each read cost more than
  // the rest of the chat's tools' texts.
  const std::string project = orch_->project_id();
  for (const auto& adapter : services_.engine->adapters_for_project(project)) {
    // Several adapters may share a namespace, so it is looked up before it is added.
    auto ns = adapter->namespace_name();
    if (std::ranges::find(out, ns) == out.end()) out.push_back(std::move(ns));
  }
  return out;
}

// Gathers the variable texts first and asks the kept descriptors for a list that matches them. The
// store is a function static shared by all instances, so whatever shapes a descriptor must be part
// of the key. It is allocated and never deleted, which avoids destruction order trouble at exit.
runtime::DescriptorList ChatAgentTools::descriptor_list() const {
  std::string choices;
  for (const auto& c : capability_choices()) choices += (choices.empty() ? "" : ", ") + c;
  const ScheduleToolContext schedules = schedule_context();
  // Keyed on whether results come back into a chat as well: the rest of the
  // context is the same for every chat's tools.
  static auto& kept = *new runtime::KeptDescriptors;
  // The order matters: the builder below reads agents at 1, choices at 2, today's line at 3 and
  // the visible schedules at 4. Inserting a text means renumbering those reads.
  return kept.get({result_conversation_ ? "chat" : "", agents_text(*orch_), std::move(choices),
                   schedule_today_line(schedules), visible_schedules_text(schedules)},
                  [&](const std::vector<std::string>& texts) {
                    return chat_agent_descriptors(schedules, texts[1], texts[2], ScheduleTexts{texts[3], texts[4]});
                  });
}

// Takes the variable texts as arguments instead of reading them again, so the descriptors say
// exactly what they are keyed on even if an agent or schedule changes in between.
std::vector<ActionDescriptor> ChatAgentTools::chat_agent_descriptors(const ScheduleToolContext& schedules,
                                                                     std::string_view agents, std::string_view choices,
                                                                     const ScheduleTexts& schedule_texts) const {
  std::vector<ActionDescriptor> out;
  Json delegate = Json::object();
  delegate["to"] = typed_property("string", "the agent's name");
  delegate["objective"] = typed_property("string", "what the agent must achieve");
  delegate["context"] = typed_property("string", "only what it needs to know; it does not see this conversation");
  delegate["item"] = typed_property("string", "the board item (w-…) this task works on; the item then follows the task");
  // The promise that the result is posted is made only with a result conversation, matching
  // `report_to` and the `result` field in delegate().
  delegate["wait"] =
      typed_property("boolean", result_conversation_ ? "wait for the result (default true); false returns at once, the task "
                                              "runs on and its result is posted in this chat"
                                            : "wait for the result (default true); false returns at once and the task "
                                              "runs on");
  // The agents are listed in the summary and not as an enum of `to`; the name is resolved when the
  // call arrives.
  out.push_back(volatile_tool(std::string(kDelegate), std::string(kChatDelegateSummary) + std::string(agents),
                              {"to", "objective"}, std::move(delegate)));

  Json wait = Json::object();
  wait["tasks"] = strings_property();
  out.push_back(volatile_tool(std::string(kWait), "wait for tasks handed off with wait: false and get their results",
                              {"tasks"}, std::move(wait)));

  Json create = Json::object();
  create["name"] = typed_property("string", "short, lowercase, e.g. reviewer");
  create["role"] = typed_property("string", "one line on what it does");
  create["instructions"] = typed_property("string", "how it works, as a system prompt");
  create["model"] = typed_property("string", "provider:model (account allowed); omitted uses default");
  create["reasoning"] = typed_property("string", "supported effort for the selected or default model");
  create["contacts"] = strings_property("permitted names, including future agents; connect both directions for discussion");
  create["skills"] = strings_property("allowed skill names from SKILLS");
  create["capabilities"] =
      strings_property("capabilities this role needs; omitted: all; choose: " + std::string(choices));
  out.push_back(volatile_tool(std::string(kAgentsCreateAction),
                              "create a persistent specialist with its own context; changes still need approval",
                              {"name", "role"}, std::move(create)));

  // Both schedule tools are asked for unconditionally, whereas the project catalogue takes them
  // from its offer.
  std::ranges::move(schedule_tool_descriptors(schedules, true, true, schedule_texts), std::back_inserter(out));
  return out;
}

// Wraps the JSON result of call_json as tool output and passes errors through unchanged.
runtime::ToolResult ChatAgentTools::call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const {
  // The engine hands a call the work keys of the interrupted turns the
  // calling turn continues as its extras.
  auto value = call_json(action, input, context.work, context.extras, context.stop);
  if (!value) return std::unexpected(std::move(value).error());
  runtime::ToolOutput out;
  out.value = std::move(*value);
  return out;
}

// Compares the action with each known name in turn; one that matches nothing becomes an
// unknown-action error. The schedule actions need no stop token, so it is not passed on to them.
std::expected<Json, ToolError> ChatAgentTools::call_json(std::string_view action, const Json& input,
                                                         const std::optional<std::string>& work,
                                                         const std::vector<std::string>& continued,
                                                         std::stop_token stop) const {
  if (action == kDelegate) return delegate(input, work, continued, std::move(stop));
  if (action == kWait) return wait(input, std::move(stop));
  if (action == kAgentsCreateAction) return create(input, std::move(stop));
  if (action == "agents.schedule" || action == "agents.unschedule") {
    return schedule_tool_call(schedule_context(), orch_->schedule_tools(), action, input);
  }
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

// Resolves the target, then takes up a task left by an interrupted turn or makes a new one, and
// finally waits for it or reports its state. Refused input returns before a task is touched.
std::expected<Json, ToolError> ChatAgentTools::delegate(const Json& input, const std::optional<std::string>& work,
                                                        const std::vector<std::string>& continued,
                                                        std::stop_token stop) const {
  auto bad = [](std::string detail) { return std::unexpected(ToolError::bad_input(std::string(kDelegate), std::move(detail))); };
  std::vector<AgentCandidate> candidates;
  {
    auto agents = orch_->agents().list();
    std::ranges::sort(agents, {}, &AgentRecord::name);  // offered by name
    for (const auto& agent : agents) {
      // Terminated agents are left out, so naming one is refused like an unknown name.
      if (agent.state != AgentState::terminated) candidates.push_back({agent.name, agent.spec.title});
    }
  }
  auto target = reachable_agent_resolve(input_text(input, "to"), candidates);
  if (!target) return bad(std::move(target).error());
  TaskSpec spec;
  spec.objective = input_text(input, "objective");
  spec.context = input_text(input, "context");
  if (spec.objective.empty()) return bad("an objective is required");
  // Optional: a missing or non-string `item` leaves the task without a board item and raises no
  // error.
  if (auto it = input.find("item"); it != input.end() && it->is_string()) spec.item = it->get<std::string>();
  spec.report_to = result_conversation_;
  spec.work = work;
  // Copied because `spec` is moved into the new task below, while the comparison with a taken-up
  // task still needs the text.
  const std::string objective = spec.objective;

  std::optional<TaskRecord> taken;
  // Tried only when the call has a work key. A task found through the continued keys is used in
  // place of a new one, so resuming a turn does not start the same work again.
  if (work) taken = orch_->tasks().owner_set_work(*target, continued, *work);
  std::string id;
  if (taken) {
    id = taken->id;
  } else {
    auto made = create_task_and_dispatch(*orch_, *target, std::move(spec));
    if (!made) return bad(made.error().full_text());
    id = std::move(*made);
  }

  Json out;
  // A taken-up task is waited for only if its objective equals the one asked for now. If the task
  // found was "check A" and the call says "check B", the call returns at once with the id of
  // "check A" and the note below, and no task for "check B" is made.
  if (input_wait_flag(input) && (!taken || taken->objective == objective)) {
    auto ended = await_task_for(*orch_, result_conversation_, id, std::move(stop));
    if (!ended) return std::unexpected(tool_error_of(ended.error()));
    out = task_outcome_json(*ended);
  } else {
    // The state is read again because the task may have moved on since dispatch; "queued" stands
    // when the task cannot be read.
    std::string state = "queued";
    if (auto task = orch_->tasks().get(id)) state = task_state_name(task->state);
    out = Json::object();
    out["task"] = id;
    out["agent"] = *target;
    out["state"] = state;
    if (result_conversation_) out["result"] = "posted in this chat when it ends";
  }
  // Added after both branches, so the model learns of the take-up whether it got a result or only
  // a task id.
  if (taken) out["taken_up"] = taken_up_note(taken->objective);
  return out;
}

// Waits for the tasks one after another and returns the outcomes in the order asked. The total
// time is that of the slowest task, since the others run on meanwhile.
std::expected<Json, ToolError> ChatAgentTools::wait(const Json& input, std::stop_token stop) const {
  const auto ids = input_strings(input, "tasks");
  if (ids.empty()) return std::unexpected(ToolError::bad_input(std::string(kWait), "name the tasks to wait for"));
  Json tasks = Json::array();
  for (const auto& id : ids) {
    // `stop` is copied for each task because the next round needs it again.
    auto ended = await_task_for(*orch_, result_conversation_, id, stop);
    // The first failed wait ends the call, and outcomes already collected are not returned.
    if (!ended) return std::unexpected(tool_error_of(ended.error()));
    tasks.push_back(task_outcome_json(*ended));
  }
  return Json::object({{"tasks", std::move(tasks)}});
}

// Checks the input and fills the spec first, then takes the creation lock for the name check, the
// model check and the spawn. Refusals that need only the input therefore do not hold up other
// creations.
std::expected<Json, ToolError> ChatAgentTools::create(const Json& input, std::stop_token stop) const {
  auto bad = [](std::string detail) { return std::unexpected(ToolError::bad_input(std::string(kAgentsCreateAction), std::move(detail))); };
  std::string name = to_lower_full(input_text(input, "name"));
  // Together with the lowering above, "Code Reviewer" becomes "code-reviewer", and both name
  // lookups use that form.
  std::ranges::replace(name, ' ', '-');
  // An early answer without the lock, which points the model to delegation. It does not settle the
  // matter: the name is looked up again once the lock is held.
  if (auto existing = orch_->agents().get(name); existing && existing->state != AgentState::terminated) {
    return bad("`" + name + "` exists; hand it the task with " + std::string(kDelegate));
  }
  AgentSpec spec;
  spec.name = name;
  spec.skills = input_strings(input, "skills");

  std::vector<std::string> tools;
  if (auto it = input.find("capabilities"); it != input.end() && it->is_array()) {
    const auto choices = capability_choices();
    for (const auto& element : *it) {
      // An element that is not a string is skipped, while an unknown name below refuses the whole
      // call.
      if (!element.is_string()) continue;
      std::string_view asked = trim_unicode_whitespace(element.get_ref<const std::string&>());
      while (asked.ends_with(".*")) asked.remove_suffix(2);
      // The trailing pattern is stripped and put back in one form: " Files.* " is trimmed to
      // "Files.*", cut to "Files", lowered to "files" and stored as "files.*".
      std::string capability = to_lower_full(asked);
      if (std::ranges::find(choices, capability) == choices.end()) {
        std::string list;
        for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
        return bad("no capability `" + capability + "`; one of: " + list);
      }
      tools.push_back(capability + ".*");
    }
  }
  // Stricter than `capabilities`: anything but a list of strings is refused, a null included.
  if (auto it = input.find("contacts"); it != input.end()) {
    if (!it->is_array() || !std::ranges::all_of(*it, [](const Json& c) { return c.is_string(); })) {
      return bad("contacts must be a list of agent names");
    }
    for (const auto& contact : *it) {
      // Only the form of the name is checked, not whether such an agent exists, because contacts
      // may name agents that are still to be created.
      if (!agent_name_is_valid(contact.get_ref<const std::string&>())) return bad("contacts must be valid agent names");
      spec.delegates_to.push_back(contact.get<std::string>());
    }
  }
  if (auto it = input.find("role"); it != input.end() && it->is_string()) spec.role = it->get<std::string>();
  if (auto it = input.find("instructions"); it != input.end() && it->is_string()) {
    spec.instructions = it->get<std::string>();
  }
  // Without a named capability spec.tools keeps its default, so an empty list counts the same as
  // leaving the field out.
  if (!tools.empty()) spec.tools = std::move(tools);
  auto choice = model_reasoning_choice_read(input);
  if (!choice) return std::unexpected(tool_error_of(choice.error()));

  // One creation at a time in the whole orchestrator: the name check and the
  // making of the agent cannot interleave with another creation.
  auto held = orch_->agent_tool_lock().acquire(stop);
  // A stop while waiting for the lock ends the call before anything is made. `held` lives to the
  // end of the function, so the spawn below is covered too.
  if (!held) return std::unexpected(ToolError::tool("the creation was stopped"));
  // Another creation may have taken the name between the first check and getting the lock.
  if (orch_->agents().get(name)) {
    return std::unexpected(ToolError::tool("agent `" + name + "` already exists"));
  }
  // With neither model nor effort given, spec.model stays unset and the model check below is
  // skipped.
  if (choice->model || choice->reasoning) {
    // An effort without a model goes onto the model the source keeps for
    // the name's lane, when it keeps one.
    std::optional<std::string> inherited;
    // A model named in the call takes precedence, so the kept one is looked up only when it is
    // missing.
    if (!choice->model && orch_->capacity()) {
      inherited = orch_->capacity()->model_of_key(main_lane_key(orch_->project_id(), name));
    }
    auto model = resolve_model_choice(*choice, inherited);
    if (!model) return std::unexpected(tool_error_of(model.error()));
    spec.model = std::move(*model);
  }
  // A program's name is no model: making the agent resolves it against the
  // runtime's programs.
  if (spec.model && !agent_program_name(*spec.model)) {
    const auto& models = orch_->capacity();
    // A chosen model that cannot be checked is refused instead of being accepted unchecked.
    if (!models) return std::unexpected(ToolError::tool(std::string(kModelUnavailable)));
    if (auto checked = models->check_spec(*spec.model, stop); !checked) {
      return std::unexpected(tool_error_of(checked.error()));
    }
  }
  // Takes the stop token as well, so the token given with the call covers the lock, the model
  // check and the making of the agent.
  auto made = spawn_agent(*orch_, std::move(spec), {}, stop);
  if (!made) return std::unexpected(tool_error_of(made.error()));
  // Reports from the made agent's record, since `spec` has been moved from; the model sees the
  // role and tools actually recorded.
  Json out = Json::object();
  out["agent"] = made->name;
  out["role"] = made->spec.role;
  out["tools"] = made->spec.tools;
  return out;
}

// The conversation is a plain string here, so the adapter has a result conversation in every case
// and its tools promise results in the chat.
std::shared_ptr<runtime::ToolAdapter> agent_tool_adapter(Orchestrator& orch, std::string result_conversation,
                                                         std::optional<std::string> time_zone) {
  // The adapter shares ownership of the orchestrator through upgrade_self, so the orchestrator
  // stays alive while the adapter does. The engine passed along is what capability_choices reads.
  return std::make_shared<ChatAgentTools>(std::move(result_conversation), std::move(time_zone), orch.upgrade_self(),
                                          ChatToolServices{orch.engine()});
}

}  // namespace qiv::orchestrate

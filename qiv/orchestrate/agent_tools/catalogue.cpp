/*
 * Builds the tool descriptors a model sees for the `agents` actions. agent_tool_catalogue reads
 * one AgentToolConfig and appends descriptors in a fixed order, taking each group only when its
 * flag or target list calls for it; the small builders in the unnamed namespace supply name,
 * summary and input schema. The schedule tools come last and need the orchestrator locked from its
 * weak pointer. execution_agent_tool_catalogue runs the same function on a config that sets no
 * condition but the delegate targets, then rewrites what differs, so shared wording is kept once.
 */
#include "qiv/orchestrate/agent_tools/catalogue.hpp"

#include <algorithm>
#include <utility>

#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"
#include "qiv/orchestrate/execution/outcome_watch.hpp"
#include "qiv/orchestrate/schedules/schedule_tool.hpp"

namespace qiv::orchestrate {

namespace {

using runtime::ActionDescriptor;

// An empty `required` is left out of the schema instead of being written as an empty list. Keys go
// in as type, required, properties, and the tests compare that order in the written text.
Json object_schema(std::vector<std::string> required, Json properties) {
  Json schema = Json::object();
  schema["type"] = "object";
  if (!required.empty()) schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

ActionDescriptor create_tool() {
  auto d = ActionDescriptor::make(
      "agents.create", "create a persistent colleague with inherited permissions; use agents.start for its first brief",
      RiskTier::observe);
  Json p = Json::object();
  p["name"] = typed_property("string", "short lowercase name");
  p["role"] = typed_property("string");
  p["model"] = typed_property("string", "provider:model (account allowed); omitted inherits this turn");
  p["reasoning"] = typed_property("string", "supported effort; omitted inherits unless model changes");
  p["instructions"] = typed_property("string", "role instructions only; no conversation transcript");
  d.input_schema = object_schema({"name", "role"}, std::move(p));
  return d;
}

ActionDescriptor start_tool(const std::string& agent_list, bool results_return) {
  auto d = ActionDescriptor::make("agents.start", "start an independent conversation with a colleague",
                                  RiskTier::observe);
  // Set from the same `results_return` as the objective's description below, so the promise that
  // results come back is made only when this flag is on.
  d.ends_with_short_reply = results_return;
  Json objective = Json::object();
  objective["type"] = "string";
  objective["maxLength"] = 8000;
  objective["description"] = results_return
                                 ? "self-contained brief; returns immediately; when every colleague you started has "
                                   "finished, their results come back to this chat and you continue"
                                 : "self-contained brief; returns immediately, no waiting or automatic reply";
  Json context = Json::object();
  context["type"] = "string";
  context["maxLength"] = 16000;
  context["description"] = "necessary information only; the recipient does not see your transcript";
  Json p = Json::object();
  // Free text, not an enum: an enum would shut out agents created after this list was built.
  p["to"] = typed_property("string", "the agent's name: " + agent_list + "; also agents you created");
  p["objective"] = std::move(objective);
  p["context"] = std::move(context);
  d.input_schema = object_schema({"to", "objective"}, std::move(p));
  return d;
}

ActionDescriptor delegate_tool(std::span<const AgentCandidate> targets) {
  auto d = ActionDescriptor::make("agents.delegate",
                                  "hand a self-contained task to another agent and get its result; independent tasks "
                                  "can be delegated in one reply and run in parallel",
                                  RiskTier::observe);
  // Here the names do form an enum, in the order of `targets`: zed, amy stays zed, amy, and the
  // labels are not shown.
  Json names = Json::array();
  for (const auto& t : targets) names.push_back(t.name);
  Json to = Json::object();
  to["type"] = "string";
  to["enum"] = std::move(names);
  Json wait = Json::object();
  wait["type"] = "boolean";
  wait["description"] = "wait for the result (default true); false returns the task id at once";
  Json p = Json::object();
  p["to"] = std::move(to);
  p["objective"] = typed_property("string", "what the agent must achieve");
  p["context"] = typed_property("string", "only what it needs to know; it does not see your conversation");
  p["artifacts"] = strings_property("art:<id> of artifacts it may use");
  p["wait"] = std::move(wait);
  d.input_schema = object_schema({"to", "objective"}, std::move(p));
  return d;
}

// Offered only together with agents.delegate, since it takes the task ids that delegate returns
// when `wait` is false.
ActionDescriptor wait_tool() {
  auto d = ActionDescriptor::make("agents.wait", "wait for delegated tasks and get their results", RiskTier::observe);
  Json p = Json::object();
  p["tasks"] = strings_property();
  d.input_schema = object_schema({"tasks"}, std::move(p));
  return d;
}

ActionDescriptor message_tool(const std::string& agent_list, bool may_create) {
  auto d = ActionDescriptor::make("agents.message", "send a short note to another agent; to give it work, use agents.start",
                                  RiskTier::observe);
  Json p = Json::object();
  // The suffix depends on `may_create`; without it the text ends with the last listed name.
  p["to"] = typed_property("string", "the agent's name: " + agent_list + (may_create ? "; also agents you created" : ""));
  p["text"] = typed_property("string");
  d.input_schema = object_schema({"to", "text"}, std::move(p));
  return d;
}

}  // namespace

std::vector<ActionDescriptor> agent_tool_catalogue(const AgentToolConfig& config) {
  std::vector<ActionDescriptor> out;
  // A turn that may create agents needs start and message even with no start targets, because a
  // new colleague is reached through them. With may_create alone the name list is empty and three
  // tools result: create, start, message.
  const bool reaches = config.may_create || !config.start_targets.empty();
  const std::string agent_list = reaches ? join_comma_list(config.start_targets) : std::string();
  if (config.may_create) out.push_back(create_tool());
  if (reaches) out.push_back(start_tool(agent_list, config.results_return));
  if (!config.delegate_targets.empty()) {
    out.push_back(delegate_tool(config.delegate_targets));
    out.push_back(wait_tool());
  }
  if (reaches) out.push_back(message_tool(agent_list, config.may_create));
  if (config.schedule_offer) {
    auto orch = config.orchestrator.lock();
    // A gone orchestrator ends the catalogue early but keeps the tools gathered so far. This works
    // because the schedule tools are the last group; a group added after this block would be lost
    // on this path.
    if (!orch) return out;
    ScheduleToolContext context{orch, task_result_conversation(*orch, config.task), std::nullopt, config.agent,
                                config.schedule_offer->auto_approve};
    std::ranges::move(schedule_tool_descriptors(context, config.schedule_offer->schedule,
                                                config.schedule_offer->unschedule),
                      std::back_inserter(out));
  }
  return out;
}

std::vector<ActionDescriptor> execution_agent_tool_catalogue(std::span<const AgentCandidate> reachable,
                                                             std::weak_ptr<Orchestrator> orchestrator) {
  AgentToolConfig config;
  config.delegate_targets.assign(reachable.begin(), reachable.end());
  config.orchestrator = std::move(orchestrator);
  std::vector<ActionDescriptor> out;
  // Matching is by name and an unmatched descriptor is dropped, so a tool added to the shared
  // catalogue stays out of here until a branch admits it.
  for (auto& d : agent_tool_catalogue(config)) {
    if (d.name == "agents.wait") {
      d.summary = "read results from tasks delegated by this execution";
    } else if (d.name == "agents.delegate") {
      Json wait = Json::object();
      wait["type"] = "boolean";
      wait["const"] = true;
      wait["default"] = true;
      wait["description"] = "wait for the delegated task's result";
      // Replaces the whole property, so the text that offers false and a task id goes with it. The
      // key keeps its place as the last property, which the expected text in the tests relies on.
      d.input_schema["properties"]["wait"] = std::move(wait);
    } else {
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qiv::orchestrate

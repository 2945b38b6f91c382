/*
 * Carries out the groups.set tool, from the model's JSON arguments to stored agents, rules and a
 * group record. groups_set_handle reads the arguments, asks the gate whether this turn may do
 * setup, and hands over to set_group. set_group checks the requested models before it takes the
 * creation lock, then plans over a snapshot of the agents and starts to write only once the whole
 * plan has passed. The writes go in a fixed order: new agents, joins, the rule set, the group
 * record. A failed creation therefore comes before the other writes, and undo_creations has only
 * the new agents to end.
 */
#include "qiv/orchestrate/groups/groups_tool.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "qiv/core/ascii_case.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/orchestrate/state/agent_names.hpp"
#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/execution/turn_tools.hpp"
#include "qiv/orchestrate/groups/group_rules.hpp"
#include "qiv/orchestrate/groups/setup_ops.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/models/model_checks.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/general_lanes.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::orchestrate {

namespace {


// The descriptor test expects this text to be 588 bytes long, so a rewording has to change that
// number too.
constexpr std::string_view kGroupsSummary =
    "Make or update a group of agents with rules they all follow, as the person just asked: a team they want (an "
    "editor and a researcher, say). The same group name updates that group: pass the full list of rules to change "
    "them (omit to keep them); listed members are added, others stay. New names become agents with their own role "
    "and personality; names of existing agents join and keep theirs. Members may message each other. Use it only "
    "when the person's own message asks for a group or team, never for a one-off request, and call it before any "
    "other tool. Then say in one line who is in it.";

// A missing limit or an empty description leaves its key out of the schema instead of writing a
// null or an empty text.
Json schema_text(std::optional<std::size_t> max_length, std::string_view description) {
  Json p = Json::object();
  p["type"] = "string";
  if (max_length) p["maxLength"] = *max_length;
  if (!description.empty()) p["description"] = description;
  return p;
}


// The tools of an agent are patterns, so one match is enough: "groups.*" admits groups.set, while
// "agents.*" alone does not.
bool tools_admit(const AgentSpec& spec, std::string_view action) {
  return std::ranges::any_of(spec.tools, [&](const std::string& p) { return tool_pattern_matches(p, action); });
}

// The normalised member name: trimmed, fully lower-cased, blanks as "-".
std::string member_name(const Json& element) {
  // Two spellings must end as the same text for the duplicate check and the agent lookup to work:
  // "Lead Editor" and "lead editor" both give "lead-editor". Only the space character is replaced;
  // another blank inside the name is left for agent_name_is_valid to judge.
  std::string name = to_lower_full(input_text(element, "name"));
  std::ranges::replace(name, ' ', '-');
  return name;
}

std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// What the call does with one member argument.
enum class Plan { nothing, join, create };

// The spec is filled only for Plan::create and is moved out when the agent is spawned, so it must
// not be read after that.
struct MemberPlan {
  Plan plan = Plan::nothing;
  std::string name;
  AgentSpec spec;  // for a creation
};

// The argument is the group's id, not its name. A mark left for one id lets only a call for that
// same id make the agent again.
std::string undone_request(std::string_view group) { return "group-undone:" + std::string(group); }

// Ends the agents this call made and marks them so that a later call for the
// group makes them anew; an agent that cannot be ended is logged and passed.
void undo_creations(Orchestrator& orch, const std::vector<std::string>& made, std::string_view group) {
  for (const auto& agent : made) {
    if (auto ended = terminate_agent(orch, agent); !ended) {
      log::warn(kGroupsLog, "could not end a member of a failed group call",
                {{"agent", agent}, {"error", ended.error().full_text()}});
      // The agent keeps its "group:<id>" request here, because set_group looks at the undone mark
      // only on agents that are terminated.
      continue;
    }
    set_creation_request(orch, agent, undone_request(group));
  }
}

// The model texts to check before the creation lock: the resolved model of
// every member that is to be made (not an agent, or a terminated one) and
// asked for a model or an effort. A choice that does not resolve is left to
// the plan, which refuses it with its own text.
std::vector<std::string> models_to_check(Orchestrator& orch, const GroupArgs& args, std::string_view agent,
                                         std::string_view task) {
  std::vector<std::string> out;
  std::optional<std::string> inherited;
  // A turn that cannot be read is passed over here; set_group asks for the same context again
  // under the lock and returns the error there.
  if (auto turn = orch.agents().creation_context(agent, task); turn && !turn->model.empty()) inherited = turn->model;
  for (const auto& member : args.members) {
    // A member that names neither model nor effort is not checked, as it simply takes over the
    // model of the turn.
    if (!member.choice.model && !member.choice.reasoning) continue;
    auto existing = orch.agents().get(member.name);
    // An agent that is still alive keeps its own model, so a choice given for it has no effect and
    // needs no check.
    if (existing && existing->state != AgentState::terminated) continue;
    // The check runs on the combined text the agent will be stored with: model "p:m" with effort
    // "ultra" is checked as "p:m@ultra". An effort alone is combined with the inherited model.
    if (auto model = resolve_model_choice(member.choice, inherited); model && *model) out.push_back(**model);
  }
  return out;
}

// A group without a stored rule set counts as zero rules, while a store error is passed on, so
// that a failed read cannot lower an agent's total.
std::expected<std::size_t, OrchError> stored_rule_count(store::Store& store, std::string_view group) {
  auto set = QIV_TRY(store_load_rule_set(store, group_rule_set_name(group), std::nullopt));
  return set ? set->rules.size() : 0;
}

}  // namespace

Json GroupOutcome::to_json() const {
  Json out = Json::object();
  out["group"] = group;
  // This is the spelling used in the call, not the stored one: a group stored as "Writers" and
  // called as "WRITERS" answers "WRITERS".
  out["name"] = name;
  out["members"] = members;
  out["created"] = created;
  out["joined"] = joined;
  out["rules_changed"] = rules_changed;
  return out;
}

// The limits in the schema come from the same constants that group_args_read enforces, so a
// changed constant moves both together. The schema only informs the model; the refusals come from
// group_args_read.
runtime::ActionDescriptor groups_set_descriptor() {
  auto d = runtime::ActionDescriptor::make(std::string(kGroupsSetAction), std::string(kGroupsSummary),
                                           RiskTier::observe);
  d.reuse = runtime::Reuse::volatile_;
  d.ends_with_short_reply = true;

  Json rules = Json::object();
  rules["type"] = "array";
  rules["maxItems"] = kMaxGroupRules;
  rules["items"] = schema_text(kGroupRuleChars, "");
  rules["description"] = "the full list of what every member always follows, from the person's words; replaces the current list";

  Json item_properties = Json::object();
  item_properties["name"] = schema_text(std::nullopt, "short lowercase name");
  item_properties["role"] = schema_text(kRoleChars, "one line; required for a new agent");
  item_properties["personality"] =
      schema_text(kPersonalityChars, "who it is and how it works, in the person's words; new agents only");
  item_properties["model"] = schema_text(std::nullopt, "provider:model; omitted inherits this turn; new agents only");
  Json item = Json::object();
  item["type"] = "object";
  item["required"] = Json::array({"name"});
  item["properties"] = std::move(item_properties);

  Json members = Json::object();
  members["type"] = "array";
  members["minItems"] = 1;
  members["maxItems"] = kMaxGroupMembers;
  members["items"] = std::move(item);

  Json properties = Json::object();
  properties["name"] = schema_text(kGroupNameChars, "");
  properties["rules"] = std::move(rules);
  properties["members"] = std::move(members);
  d.input_schema = Json::object();
  d.input_schema["type"] = "object";
  d.input_schema["required"] = Json::array({"name", "members"});
  d.input_schema["properties"] = std::move(properties);
  return d;
}

std::expected<GroupArgs, ToolError> group_args_read(std::string_view action, const Json& input) {
  const auto bad = [&](std::string detail) {
    return std::unexpected(ToolError::bad_input(std::string(action), std::move(detail)));
  };
  GroupArgs args;
  args.name = input_text(input, "name");
  // Characters are counted, not bytes: "Équipe" counts as 6 although it takes 7 bytes in UTF-8.
  const std::size_t name_chars = utf8::char_count(args.name);
  if (name_chars == 0 || name_chars > kGroupNameChars) {
    return bad(fmt::format("name: 1 to {} characters", kGroupNameChars));
  }

  // A missing key and an empty list mean different things. Without the key args.rules stays unset
  // and the stored rules are kept; an empty list is a value and clears them. An explicit null is
  // not an array and is refused.
  if (auto it = input.is_object() ? input.find("rules") : input.end(); input.is_object() && it != input.end()) {
    if (!it->is_array() || !std::ranges::all_of(*it, [](const Json& r) { return r.is_string(); })) {
      return bad("rules is a list of texts");
    }
    std::vector<std::string> rules;
    // Trimming comes before the length check, so a rule of blanks only has 0 characters and is
    // refused.
    for (const auto& r : *it) rules.emplace_back(trim_unicode_whitespace(r.get_ref<const std::string&>()));
    const bool fits = rules.size() <= kMaxGroupRules && std::ranges::all_of(rules, [](const std::string& r) {
                        const auto chars = utf8::char_count(r);
                        return chars >= 1 && chars <= kGroupRuleChars;
                      });
    if (!fits) {
      return bad(fmt::format("rules: at most {} rules of 1 to {} characters", kMaxGroupRules, kGroupRuleChars));
    }
    args.rules = std::move(rules);
  }

  const auto members = input.is_object() ? input.find("members") : input.end();
  if (!input.is_object() || members == input.end() || !members->is_array()) return bad("members is a list");
  if (members->empty() || members->size() > kMaxGroupMembers) {
    return bad(fmt::format("members: 1 to {} agents", kMaxGroupMembers));
  }
  for (const auto& element : *members) {
    MemberArg member;
    member.name = member_name(element);
    // This goes before the general name check so that a name such as "ops/bot" gets the more
    // telling refusal.
    if (member.name.contains('/')) return bad(ticked(member.name) + ": only agents of this folder can join");
    if (!agent_name_is_valid(member.name)) return bad(ticked(member.name) + " is not a valid agent name");
    if (std::ranges::any_of(args.members, [&](const MemberArg& m) { return m.name == member.name; })) {
      return bad(ticked(member.name) + " is listed twice");
    }
    member.role = input_text(element, "role");
    member.personality = input_text(element, "personality");
    // An empty role passes here, since only set_group can tell whether the name is a new agent
    // that needs one.
    if (utf8::char_count(member.role) > kRoleChars || utf8::char_count(member.personality) > kPersonalityChars) {
      return bad(fmt::format("role: at most {} characters; personality: at most {}", kRoleChars, kPersonalityChars));
    }
    auto choice = model_reasoning_choice_read(element);
    if (!choice) return bad(choice.error().message);
    member.choice = std::move(*choice);
    args.members.push_back(std::move(member));
  }
  return args;
}

// The membership test keeps a group of the same name in another project from being taken for this
// one. When several groups fit, the first in the order of the store's list is returned.
std::expected<std::optional<Group>, OrchError> find_group_by_name(Orchestrator& orch, std::string_view name) {
  for (auto& group : QIV_TRY(store_list_groups(orch.store()))) {
    if (!ascii_iequals(group.name, name)) continue;
    if (std::ranges::any_of(group.members, [&](const Member& m) { return m.project == orch.project_id(); })) {
      return std::move(group);
    }
  }
  return std::nullopt;
}

std::expected<GroupOutcome, OrchError> set_group(Orchestrator& orch, const GroupArgs& args, std::string_view agent,
                                                 std::string_view task, std::stop_token stop) {
  // 1. The models of new members, checked before the creation lock.
  for (const auto& model : models_to_check(orch, args, agent, task)) {
    // The loop body runs only when some new member asked for a model, so a missing capacity
    // checker does not stop a call that names none.
    const auto& models = orch.capacity();
    if (!models) return std::unexpected(orch_refusal(std::string(kModelUnavailable)));
    QIV_TRY(models->check_spec(model, stop));
  }
  // The lock has to be held to the end of the function: the plan below is only valid while no
  // other holder of it creates agents. Checking models before it keeps others from waiting on
  // those checks.
  auto held = orch.agent_tool_lock().acquire(stop);
  if (!held) return std::unexpected(orch_refusal("the group call was stopped"));

  // 3, 4. The group: by its name, else by the id its name gives.
  auto found = QIV_TRY(find_group_by_name(orch, args.name));
  // "éQUIPE" does not equal "Équipe" under ASCII folding, yet both give the same id. Without this
  // second lookup the call would go on as if the group were new and put a fresh record over the
  // stored one.
  if (!found) found = QIV_TRY(store_find_group(orch.store(), group_id_for_name(orch.project_id(), args.name)));
  const std::string id = found ? found->id : group_id_for_name(orch.project_id(), args.name);

  // 5-7. The rules.
  auto stored = QIV_TRY(store_load_rule_set(orch.store(), group_rule_set_name(id), std::nullopt));
  std::vector<std::string> stored_texts;
  if (stored) {
    for (const auto& rule : stored->rules) stored_texts.push_back(rule.text);
  }
  // Omitted rules take the stored texts and so compare equal, as does a repeated identical list.
  // The comparison respects order, so the same rules in another order count as a change.
  const std::vector<std::string> texts = args.rules ? *args.rules : stored_texts;
  const bool rules_changed = texts != stored_texts;
  RuleSet rule_set = group_rule_set_build(id, args.name, texts);

  // 8-16. Look and plan over copies of the agents taken under the creation
  // lock, so the stored rule counts are read with no state lock held.
  std::vector<Member> members = found ? found->members : std::vector<Member>{};
  std::vector<MemberPlan> plans;
  CreatingTurn turn;
  {
    std::map<std::string, AgentRecord, std::less<>> agents;  // by name
    for (auto& record : orch.agents().list()) {
      // The name is copied before the record is moved into the map, because the key must not
      // depend on a moved-from record.
      auto name = record.name;
      agents.insert_or_assign(std::move(name), std::move(record));
    }
    auto self = agents.find(agent);
    if (self == agents.end()) return std::unexpected(unknown_agent_error(agent));
    const AgentRecord& caller = self->second;
    // Checked on the caller's record as well as by the tool's own gate, since set_group can also
    // be called directly.
    if (!tools_admit(caller.spec, kGroupsSetAction)) return std::unexpected(orch_refusal("this agent may not make groups"));
    turn = QIV_TRY(orch.agents().creation_context(agent, task));

    for (const auto& member : args.members) {
      // Stored members keep their places and new ones follow in the order of the call: editor and
      // researcher, called with bob and editor, become editor, researcher, bob.
      Member m{orch.project_id(), member.name};
      if (std::ranges::find(members, m) == members.end()) members.push_back(std::move(m));
    }
    // The count is taken after merging, so a call that lists a single member is fine for a group
    // that already has others.
    if (members.size() < 2) return std::unexpected(orch_refusal("a group needs two or more agents"));

    std::optional<std::string> inherited;
    if (!turn.model.empty()) inherited = turn.model;
    for (const auto& member : args.members) {
      MemberPlan plan{.plan = Plan::nothing, .name = member.name, .spec = {}};
      auto it = agents.find(member.name);
      bool create = it == agents.end();
      if (!create) {
        const AgentRecord& existing = it->second;
        // A terminated agent comes back only if an earlier failed call for this very group ended
        // it and the call gives it a role. In any other case its name stays taken.
        if (existing.state == AgentState::terminated) {
          if (existing.creation_request != undone_request(id) || member.role.empty()) {
            return std::unexpected(agent_terminated_error(member.name));
          }
          create = true;
        } else if (std::ranges::find(existing.spec.groups, id) == existing.spec.groups.end()) {
          plan.plan = Plan::join;
        }
      } else if (member.role.empty()) {
        return std::unexpected(orch_refusal(ticked(member.name) + " is a new agent: give it a role"));
      }
      if (create) {
        plan.plan = Plan::create;
        // The empty text is the spec's instructions; the personality becomes its standing text.
        plan.spec = colleague_spec(caller, member.name, member.role, "", member.personality);
        plan.spec.model = QIV_TRY(resolve_model_choice(member.choice, inherited));
        // A new agent holds the group from its creation, which is why it is not put among the
        // joins later.
        plan.spec.groups = {id};
      }
      plans.push_back(std::move(plan));
    }

    // 14. No agent of the group may follow more than kMaxFollowedRules rules in all.
    for (const auto& [name, record] : agents) {
      // New members need no count here: they hold this group alone. A terminated agent follows
      // nothing, even if its old spec still lists groups.
      if (record.state == AgentState::terminated) continue;
      const bool listed = std::ranges::find(members, Member{orch.project_id(), name}) != members.end();
      const bool holds = std::ranges::find(record.spec.groups, id) != record.spec.groups.end();
      if (!listed && !holds) continue;
      // This group is counted by its new texts and the others by their stored ones. If bob holds a
      // group of 15 rules and joins one with 6, he reaches 21 and the call is refused at a limit
      // of 20.
      std::size_t count = texts.size();
      for (const auto& other : record.spec.groups) {
        if (other != id) count += QIV_TRY(stored_rule_count(orch.store(), other));
      }
      if (count > kMaxFollowedRules) {
        return std::unexpected(orch_refusal(ticked(name) + " would follow " + std::to_string(count) +
                                            " rules; at most " + std::to_string(kMaxFollowedRules)));
      }
    }

    // 15. Creations within the caller's rights and the root's allowance.
    const auto creations =
        static_cast<std::size_t>(std::ranges::count(plans, Plan::create, &MemberPlan::plan));
    // The right is asked for only when something is to be created, so an agent without it may
    // still group existing agents.
    if (creations > 0 && !tools_admit(caller.spec, "agents.create")) {
      return std::unexpected(orch_refusal("this agent may not create agents"));
    }
    // With a limit of 8 and 7 agents already created under this request, two more give 9 and are
    // refused, while one more is allowed.
    if (turn.limit < turn.created + creations) {
      return std::unexpected(orch_refusal("this request may create " + std::to_string(turn.limit) + " agents"));
    }
  }

  // 17-18. Make the new members; a failure ends those made so far.
  const std::string request = "group:" + id;
  GroupOutcome outcome{.group = id, .name = args.name, .members = {}, .created = {}, .joined = {},
                       .rules_changed = rules_changed};
  for (const auto& m : members) outcome.members.push_back(m.agent);
  std::vector<std::string> joins;
  for (auto& plan : plans) {
    // Joins are only collected here. If a later creation fails, the existing agents have not been
    // touched and need no undoing.
    if (plan.plan == Plan::join) joins.push_back(plan.name);
    if (plan.plan != Plan::create) continue;
    SpawnOptions options;
    options.creator = SpawnOptions::Creator{std::string(task), turn.root};
    options.creation_request = request;
    auto made = spawn_agent(orch, std::move(plan.spec), std::move(options), stop);
    if (!made) {
      // The created list doubles as the undo list; the member that just failed is not in it.
      undo_creations(orch, outcome.created, id);
      return std::unexpected(std::move(made).error());
    }
    set_creation_request(orch, made->name, request);
    outcome.created.push_back(made->name);
  }

  // 19-21. Joins, rules, the group record.
  for (const auto& name : joins) {
    QIV_TRY(join_group(orch, name, id));
    outcome.joined.push_back(name);
  }
  if (rules_changed) QIV_TRY(rule_set_save(orch.store(), std::move(rule_set)));
  bool written = false;
  if (found) {
    // Read again: only the members and their stamp are this call's to change.
    QIV_TRY(group_update(orch.store(), id, [&](Group& group) {
      // The new members are compared with the freshly read group, not with the copy from the start
      // of the call. When none is missing, the false result leaves the stored record as it is and
      // no event follows.
      bool grew = false;
      for (const auto& m : members) {
        if (std::ranges::find(group.members, m) != group.members.end()) continue;
        group.members.push_back(m);
        grew = true;
      }
      if (grew) group.updated_ms = orch.now_ms();
      written = grew;
      return grew;
    }));
  } else {
    // The clock is read once so that both stamps of a new group are equal.
    const std::uint64_t now = orch.now_ms();
    Group group{.id = id, .name = args.name, .members = members, .threads = {}, .cursors = {}, .created_ms = now,
                .updated_ms = now};
    QIV_TRY(store_put_group(orch.store(), group));
    written = true;
  }
  // The event goes out after the record is stored, so a listener that reads the group on it finds
  // the new members.
  if (written) orch.events().emit(ev::Group{id});
  return outcome;
}

std::expected<Json, ToolError> groups_set_handle(const std::weak_ptr<Orchestrator>& weak, std::string_view agent,
                                                 std::string_view task, std::string_view action, const Json& input,
                                                 std::stop_token stop) {
  // Malformed arguments are refused before the gate is asked, so their refusal appears even on a
  // turn that may not make groups.
  auto args = QIV_TRY(group_args_read(action, input));
  // The tool holds only a weak reference; the locked pointer keeps the orchestrator alive until
  // this call returns.
  auto orch = weak.lock();
  if (!orch) return std::unexpected(ToolError::tool("the orchestrator is gone"));
  if (!setup_tool_allowed(*orch, task, kGroupsSetAction)) {
    return std::unexpected(
        ToolError::tool("Make a group only from the person's own message, before reading anything else."));
  }
  auto outcome = set_group(*orch, args, agent, task, std::move(stop));
  if (!outcome) return std::unexpected(tool_error_of(outcome.error()));
  return outcome->to_json();
}

}  // namespace qiv::orchestrate

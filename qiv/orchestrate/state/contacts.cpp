// Who may reach, message and create which agent, and the names agents use
// for one another.
#include <algorithm>
#include <utility>

#include "qiv/orchestrate/state/model_source.hpp"
#include "qiv/orchestrate/state/agent_names.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator_state.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/orchestrate/state/turn_activity.hpp"

namespace qiv::orchestrate {

namespace {

// Decides which agent may reach, hand work to or create another, and turns the name an agent asks
// for into an existing agent's name. The free functions read a state that is already locked and
// call one another; the members of OrchAgents and OrchTasks lock once and pass that state down, so
// one answer rests on one consistent view. Reach comes from delegation, a shared group, creation
// or a person's task. Limits on creation and handoffs are counted per conversation, whose root
// task conversation_root finds by following origins.
bool may_delegate_to(const AgentSpec& spec, std::string_view to) {
  // This has to come first: otherwise a "*" in the agent's own list would let it delegate to
  // itself.
  if (spec.name == to) return false;
  // The parent is allowed even when delegates_to does not list it.
  if (spec.parent == to) return true;
  return std::ranges::any_of(spec.delegates_to, [&](const std::string& n) { return n == "*" || n == to; });
}

bool share_a_group(const AgentSpec& a, const AgentSpec& b) {
  return std::ranges::any_of(a.groups, [&](const std::string& g) { return std::ranges::find(b.groups, g) != b.groups.end(); });
}

// A task counts as a person's only if it came from outside, names a person and carries none of the
// other marks. A scheduled task with a person set, for example, does not count. The answer matters
// because owning such a task opens contact with every live agent.
bool is_person_task(const TaskRecord& task) {
  return std::holds_alternative<ExternalOrigin>(task.origin) && task.person && !task.group_turn && !task.reply &&
         !task.run && !task.schedule && !task.conversation && !task.submission && !task.item;
}

// Unknown and terminated agents both give null. The pointer leads into the state, so it may be
// used only while the lock is held.
const AgentRecord* live_agent(const OrchestratorState& state, std::string_view name) {
  auto it = state.agents.find(name);
  if (it == state.agents.end() || it->second.record.state == AgentState::terminated) return nullptr;
  return &it->second.record;
}

// Lists every live agent except the asking one, whether or not it may be reached. The callers
// narrow this list to the allowed agents themselves.
std::vector<AgentCandidate> candidates_for(const OrchestratorState& state, std::string_view asking) {
  std::vector<AgentCandidate> out;
  for (const auto& [name, entry] : state.agents) {
    if (name == asking || entry.record.state == AgentState::terminated) continue;
    out.push_back({name, entry.record.spec.title});
  }
  return out;
}

// The resolution shared by both resolvers: a miss lists only the allowed
// agents, an ambiguity every agent of that name.
std::expected<std::string, std::string> resolve_among(std::string_view asked,
                                                      const std::vector<AgentCandidate>& all,
                                                      const std::vector<AgentCandidate>& allowed) {
  // The name is matched against all agents, not just the allowed ones. That way a forbidden agent
  // asked for by name is refused by that name, instead of the request sliding to a similar name
  // that is allowed.
  auto match = match_name_in_candidates(asked, all);
  if (match.one) {
    if (std::ranges::any_of(allowed, [&](const AgentCandidate& c) { return c.name == *match.one; })) {
      return std::move(*match.one);
    }
    return std::unexpected("you may not reach `" + *match.one + "`; you may reach: " + join_comma_list(allowed));
  }
  return reachable_agent_resolve(asked, match.several.empty() ? allowed : all);
}

}  // namespace

// With the state locked, the reads the faces below answer.
namespace {

bool agent_can_reach(const OrchestratorState& state, std::string_view from, std::string_view task,
                     std::string_view to) {
  if (state.agents.empty()) return false;
  const auto* a = live_agent(state, from);
  const auto* b = live_agent(state, to);
  if (!a || !b || from == to) return false;
  // Delegation is one-sided: "a" listing "b" does not let "b" reach "a". A shared group works in
  // both directions.
  if (may_delegate_to(a->spec, to) || share_a_group(a->spec, b->spec)) return true;
  // A creator reaches the agent it created. Being named as parent is not enough for this rule; the
  // agent must also have a creation task.
  if (b->creation_task && b->spec.parent == from) return true;
  auto it = state.tasks.find(task);
  if (it == state.tasks.end()) return false;
  // The task's owner must be the sender. Without that check an agent could gain reach by naming a
  // person's task that belongs to another.
  return it->second.record.owner == from && is_person_task(it->second.record);
}

// True when a shared group is the only tie between the two: no delegation and no parent link in
// either direction. Unknown agents give false. Unlike agent_can_reach, this does not ask whether
// the agents are terminated.
bool group_only_contact(const OrchestratorState& state, std::string_view from, std::string_view to) {
  auto a = state.agents.find(from);
  auto b = state.agents.find(to);
  if (a == state.agents.end() || b == state.agents.end()) return false;
  const auto& as = a->second.record.spec;
  const auto& bs = b->second.record.spec;
  return share_a_group(as, bs) && !may_delegate_to(as, to) && bs.parent != from;
}

std::expected<std::string, OrchError> conversation_root(const OrchestratorState& state, std::string_view task) {
  std::string id(task);
  // A chain without repeats visits each task at most once, so a walk still going after size + 1
  // lookups must be in a circle. With two tasks that continue each other, three lookups are made
  // and then the refusal follows.
  for (std::size_t steps = 0; steps <= state.tasks.size(); ++steps) {
    auto it = state.tasks.find(id);
    if (it == state.tasks.end()) return std::unexpected(unknown_task_error(id));
    const auto& record = it->second.record;
    // An agent's origin goes before continues: a task that has both is traced to the task that
    // asked for it.
    if (const auto* by_agent = std::get_if<AgentOrigin>(&record.origin)) {
      id = by_agent->task;
    } else if (record.continues && *record.continues != id) {
      id = *record.continues;
    } else {
      return id;
    }
  }
  return std::unexpected(orch_refusal("cyclic conversation origin"));
}

// A turn is active for its owner only, while the task is unfinished and neither a stop was
// requested nor its scope cancelled. The last two matter because a stopped task can still have an
// unfinished state for a while.
bool task_turn_active(const TaskEntry& entry, std::string_view agent) {
  return entry.record.owner == agent && is_unfinished(entry.record.state) && !entry.stop_request &&
         !entry.cancel_scope->is_cancelled();
}

std::size_t handoff_count_under_root(const OrchestratorState& state, std::string_view root) {
  return static_cast<std::size_t>(std::ranges::count_if(state.tasks, [&](const auto& pair) {
    const TaskRecord& task = pair.second.record;
    if (!task.handoff_key || !std::holds_alternative<AgentOrigin>(task.origin)) return false;
    // Tasks whose chain breaks or runs in a circle have no root and are left out of the count.
    auto under = conversation_root(state, task.id);
    return under && *under == root;
  }));
}

}  // namespace

// The smallest of three limits applies, and a missing budget counts as kMaxCreatedAgents. A root
// limit of 3 with a calling limit of 20 gives 3, so a task cannot grant itself more than its
// conversation has.
std::uint32_t creation_allowance(const TaskRecord& root, const TaskRecord& calling) {
  return std::min({root.budget.max_delegations.value_or(kMaxCreatedAgents),
                   calling.budget.max_delegations.value_or(kMaxCreatedAgents), kMaxCreatedAgents});
}

bool OrchAgents::can_reach(std::string_view from, std::string_view task, std::string_view to) const {
  auto s = orch_.state();
  return agent_can_reach(*s, from, task, to);
}

bool OrchAgents::group_only_contact(std::string_view from, std::string_view to) const {
  auto s = orch_.state();
  // The namespace is written out because inside the class the member of the same name hides the
  // free function.
  return orchestrate::group_only_contact(*s, from, to);
}

bool OrchAgents::origin_chain_has_group_contact(const Origin& origin, std::string_view to) const {
  const auto* step = std::get_if<AgentOrigin>(&origin);
  if (!step) return false;
  auto s = orch_.state();
  AgentOrigin at = *step;
  for (std::size_t steps = 0; steps <= s->tasks.size(); ++steps) {
    // The sender of each step is tested before its task is looked up, so a step whose task is
    // unknown still counts. After that an unknown task ends the chain with false.
    if (orchestrate::group_only_contact(*s, at.agent, to)) return true;
    auto it = s->tasks.find(at.task);
    if (it == s->tasks.end()) return false;
    const auto* next = std::get_if<AgentOrigin>(&it->second.record.origin);
    if (!next) return false;
    at = *next;
  }
  return true;  // a chain that does not end is taken as passing a group
}

bool OrchAgents::allows_mutation(std::string_view agent) const {
  auto s = orch_.state();
  auto it = s->agents.find(agent);
  return it != s->agents.end() && it->second.record.spec.allow_mutate;
}

// Reach is worked out for each candidate under one lock, so the allowed list and the full list
// passed on describe the same moment.
std::expected<std::string, std::string> OrchAgents::resolve_reachable(std::string_view from, std::string_view task,
                                                                    std::string_view asked) const {
  auto s = orch_.state();
  auto all = candidates_for(*s, from);
  std::vector<AgentCandidate> allowed;
  for (const auto& c : all) {
    if (orchestrate::agent_can_reach(*s, from, task, c.name)) allowed.push_back(c);
  }
  return resolve_among(asked, all, allowed);
}

// Here the given list alone decides what is allowed; the reach rules are not asked. Names on it
// that are unknown, terminated or the asking agent itself drop out, because they are not among the
// candidates.
std::expected<std::string, std::string> OrchAgents::resolve_listed(std::string_view from,
                                                                 std::span<const std::string> listed,
                                                                 std::string_view asked) const {
  auto s = orch_.state();
  auto all = candidates_for(*s, from);
  std::vector<AgentCandidate> allowed;
  for (const auto& c : all) {
    if (std::ranges::find(listed, c.name) != listed.end()) allowed.push_back(c);
  }
  return resolve_among(asked, all, allowed);
}

namespace {

// Collects what a creating turn needs, and refuses in a fixed order: unknown agent, unknown task,
// inactive turn, then a chain without a root.
std::expected<CreatingTurn, OrchError> creating_turn(const OrchestratorState& state, ModelSource* models,
                                                     std::string_view agent, std::string_view task) {
  auto a = state.agents.find(agent);
  if (a == state.agents.end()) return std::unexpected(unknown_agent_error(agent));
  auto t = state.tasks.find(task);
  if (t == state.tasks.end()) return std::unexpected(unknown_task_error(task));
  const auto& entry = t->second;
  if (!task_turn_active(entry, agent)) return std::unexpected(orch_refusal("the creating turn is no longer active"));
  CreatingTurn out;
  out.root = QIV_TRY(conversation_root(state, task));
  // The lookup needs no check: conversation_root has just found this id in the same locked state.
  const auto& root = state.tasks.find(out.root)->second.record;
  out.limit = creation_allowance(root, entry.record);
  // Counts every agent recorded under this root, terminated ones included, so ending an agent does
  // not free a place under the limit.
  out.created = static_cast<std::size_t>(std::ranges::count_if(
      state.agents, [&](const auto& pair) { return pair.second.record.creation_root == out.root; }));

  const auto& agent_entry = a->second;
  std::optional<std::string> from_source;
  // The source is asked only when the run has no model of its own, the agent has a token and a
  // source exists; models may be null.
  if (!entry.run_model && agent_entry.source_token && models) {
    from_source = models->model_of_token(*agent_entry.source_token);
  }
  if (entry.run_model) {
    out.model = *entry.run_model;
  } else if (from_source) {
    out.model = *from_source;
  } else if (agent_entry.record.spec.model) {
    out.model = *agent_entry.record.spec.model;
  } else {
    out.model = agent_entry.record.model;
  }
  return out;
}

}  // namespace

std::expected<CreatingTurn, OrchError> OrchAgents::creation_context(std::string_view agent, std::string_view task) const {
  auto s = orch_.state();
  return creating_turn(*s, orch_.models_.get(), agent, task);
}

std::expected<std::string, OrchError> OrchTasks::conversation_root(std::string_view task) const {
  auto s = orch_.state();
  return orchestrate::conversation_root(*s, task);
}

std::size_t OrchTasks::handoff_count_under_root(std::string_view root) const {
  auto s = orch_.state();
  return orchestrate::handoff_count_under_root(*s, root);
}

// An unknown task gives false, the same as one that is over.
bool OrchTasks::turn_active(std::string_view task, std::string_view agent) const {
  auto s = orch_.state();
  auto it = s->tasks.find(task);
  return it != s->tasks.end() && task_turn_active(it->second, agent);
}

}  // namespace qiv::orchestrate

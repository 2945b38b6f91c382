/*
 * Assembles a JSON graph of a project from a copy of the orchestrator's state, the model lanes'
 * figures and the number of the last stored event. The lanes and the store are read first, then
 * take copies the state, and the nodes, edges, usage sum and labels are worked out from that copy.
 * The small helpers each derive one part from an agent or task entry, and agent_node and task_node
 * write the nodes. Labels and agent nodes are added in the same loop, which keeps the two lists
 * paired by index.
 */
#include "qiv/interact/interaction/graph_builder.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "qiv/core/record.hpp"
#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/action_labels.hpp"
#include "qiv/interact/interaction/activity.hpp"
#include "qiv/store/records.hpp"
#include "qiv/interact/interaction/graph_views.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"

namespace qiv::interact {

namespace {

using AgentEntry = orchestrate::AgentActivity;
using TaskEntry = orchestrate::TaskActivity;

// What the graph reads of the orchestrator, copied at one moment.
struct Taken : orchestrate::ProjectActivity {
  // The orchestrator's clock at the copy. It is the graph's at_ms and also the end time for tasks
  // that have not finished, so the elapsed times agree with the time shown.
  std::uint64_t at_ms = 0;
};

// The clock is read after the state is copied, so a start time already in the copy does not lie
// ahead of at_ms unless the clock goes back.
Taken take(orchestrate::Orchestrator& orch) {
  Taken out{orch.agents().activity(), 0};
  out.at_ms = orch.now_ms();
  return out;
}

// An agent's last call can outlast its task in the record. It counts as a step only while that
// task is in the agent's running list; otherwise there is none.
std::optional<AgentStep> current_step(const AgentEntry& agent) {
  const auto& call = agent.current_call;
  if (!call || std::ranges::find(agent.record.running, call->task) == agent.record.running.end()) return std::nullopt;
  return AgentStep{call->task, call->action, call->input_preview, call->started_ms};
}

// Works out what the record does not hold itself. A task started at 4000 and still open at 10000
// has run 6000 ms; one that finished at 1500 after starting at 1000 stays at 500.
TaskNodeExtras task_extras(const TaskEntry& entry, std::uint64_t now_ms) {
  const orchestrate::TaskRecord& task = entry.record;
  TaskNodeExtras extras;
  if (task.started_ms) {
    const std::uint64_t end = task.finished_ms.value_or(now_ms);
    // The times are unsigned, so an end before the start would wrap to a huge number; it gives 0
    // instead.
    extras.elapsed_ms = end > *task.started_ms ? end - *task.started_ms : 0;
  }
  for (const auto& target : entry.wait_targets) {
    // Targets that start with '@' are not listed: of "@person" and "done", only "done" is shown.
    if (!target.starts_with('@')) extras.waiting_for.push_back(target);
  }
  return extras;
}

// Adds the counters field by field and leaves the measured flag of the total alone, so the sum
// keeps the false of Usage::zero(). A counter added to Usage needs its own line here, or the
// project's total will miss it.
void add_usage(orchestrate::Usage& total, const orchestrate::Usage& more) {
  total.prompt_tokens += more.prompt_tokens;
  total.completion_tokens += more.completion_tokens;
  total.cached_tokens += more.cached_tokens;
  total.model_calls += more.model_calls;
  total.tool_calls += more.tool_calls;
  total.steps += more.steps;
  total.cost_micro_usd += more.cost_micro_usd;
  total.asked += more.asked;
}

// The prefixes keep agents, tasks and files apart in the one edge list, even where an agent and a
// task share a name.
std::string agent_id(std::string_view name) { return "agent:" + std::string(name); }
std::string task_id(std::string_view id) { return "task:" + std::string(id); }
std::string file_id(std::string_view id) { return "art:" + std::string(id); }

// The parent edge runs from child to parent and comes before the agent's delegation edges. A "*"
// stands for every other agent in the list, never the agent itself. A target given by name is not
// looked up, so an edge may point to an agent that has no node.
std::vector<Edge> agent_edges(const std::vector<AgentEntry>& agents) {
  std::vector<Edge> edges;
  for (const auto& entry : agents) {
    const auto& agent = entry.record;
    const std::string from = agent_id(agent.name);
    if (agent.spec.parent) edges.push_back({EdgeKind::parent, from, agent_id(*agent.spec.parent), std::nullopt});
    for (const auto& to : agent.spec.delegates_to) {
      if (to != "*") {
        edges.push_back({EdgeKind::may_delegate, from, agent_id(to), std::nullopt});
        continue;
      }
      for (const auto& other : agents) {
        if (other.record.name != agent.name) {
          edges.push_back({EdgeKind::may_delegate, from, agent_id(other.record.name), std::nullopt});
        }
      }
    }
  }
  return edges;
}

// Directions differ by kind: delegated runs from the parent task to this one, with the owner as
// label, while depends_on runs from this task to the one it comes after. Files go from an input
// into the task and from the task to its output.
void add_task_edges(std::vector<Edge>& edges, const orchestrate::TaskRecord& task) {
  const std::string node = task_id(task.id);
  edges.push_back({EdgeKind::owns, agent_id(task.owner), node, std::nullopt});
  if (task.parent) edges.push_back({EdgeKind::delegated, task_id(*task.parent), node, task.owner});
  for (const auto& after : task.after) edges.push_back({EdgeKind::depends_on, node, task_id(after), std::nullopt});
  for (const auto& out : task.outputs) edges.push_back({EdgeKind::produced, node, file_id(out.id), out.name});
  for (const auto& in : task.inputs) edges.push_back({EdgeKind::input, file_id(in.id), node, in.name});
}

bool in(const std::vector<std::string>& ids, const std::string& id) { return std::ranges::find(ids, id) != ids.end(); }

std::optional<std::string> asking_label(const orchestrate::TaskRecord& task, const interact::Labels& labels) {
  if (!task.question) return std::nullopt;
  return "Waiting for your answer: " + interact::action_approval_label(labels, task.question->request);
}

// What the agent is doing, as the graph's `doing` shows it: a question of
// its running tasks, else what its first running task is at, else a
// question of any task it owns; none when it is at nothing.
std::optional<std::string> doing_label(const AgentEntry& entry, const std::vector<TaskEntry>& tasks,
                                       const interact::Labels& labels) {
  const auto& agent = entry.record;
  if (!agent.running.empty()) {
    // All running tasks are searched for a question before the first one is described, so a
    // question on the second running task wins over the objective of the first.
    for (const auto& task : tasks) {
      if (in(agent.running, task.record.id) && task.record.question) return asking_label(task.record, labels);
    }
    for (const auto& task : tasks) {
      const auto& t = task.record;
      if (t.id != agent.running.front()) continue;
      if (t.question) return asking_label(t, labels);
      // The order of these checks is the order of precedence: a suspended agent reads "Paused"
      // even if its task also waits or has a step.
      if (agent.state == orchestrate::AgentState::suspended) return "Paused";
      // waiting_on counts only in these three states; a value still set on a task in another state
      // is passed over.
      const bool may_wait = t.state == orchestrate::TaskState::pending || t.state == orchestrate::TaskState::queued ||
                            t.state == orchestrate::TaskState::waiting;
      if (t.waiting_on && may_wait) return "Waiting for " + *t.waiting_on;
      // The current call may belong to another of the agent's running tasks, so the step must
      // match the task described here.
      if (const auto step = current_step(entry); step && step->task == t.id) {
        return interact::activity_line(labels, step->action, step->input);
      }
      return clip_line(t.objective, 80);
    }
  }
  // Reached when nothing runs, or when the first running task is not among the copied tasks. An
  // agent can own a task with an open question without running it.
  for (const auto& task : tasks) {
    if (task.record.owner == agent.name && task.record.question) return asking_label(task.record, labels);
  }
  return std::nullopt;
}

}  // namespace

Json capacity_view(const model::CapacitySnapshot& capacity) {
  Json out = {{"account", capacity.key},           {"max_concurrent", capacity.limit},
              {"in_flight", capacity.in_use},      {"waiting", capacity.waiting},
              {"started", capacity.started},       {"cooling_ms", capacity.backoff_ms}};
  // Only a figure that is not finite fails to write; such a report is left out.
  if (capacity.usage) {
    if (auto usage = rec::try_write_value(*capacity.usage)) out["usage"] = std::move(*usage);
  }
  return out;
}

std::expected<GraphAnswer, std::string> orchestration_graph(orchestrate::Orchestrator& orch, model::LaneTable* lanes) {
  // The lane table and the store are asked before the state is locked.
  std::vector<model::CapacitySnapshot> capacities;
  std::map<std::string, model::SessionSnapshot, std::less<>> sessions;
  if (lanes) {
    capacities = lanes->capacity_snapshots();
    // The map builds its key before the value, so the lane name is copied while the snapshot is
    // still whole.
    for (auto& session : lanes->snapshots()) sessions.emplace(session.lane, std::move(session));
  }
  // The number is read before the state is copied. An event stored in between is numbered above
  // seq, even if the copy already shows its effect.
  const auto seq = store::store_event_max_seq(orch.store(), orch.event_stream());

  Taken taken = take(orch);
  // The id breaks ties between tasks created in the same millisecond. This order also decides the
  // order of the task edges and which question doing_label finds first.
  std::ranges::sort(taken.tasks, [](const TaskEntry& a, const TaskEntry& b) {
    return std::tie(a.record.created_ms, a.record.id) < std::tie(b.record.created_ms, b.record.id);
  });
  // The leading has_value() puts schedules without a next run first, since false sorts before
  // true. Next times of none, 20, 50 and 50 come in that order, and the two at 50 are settled by
  // created_ms.
  std::ranges::stable_sort(taken.schedules, [](const auto& a, const auto& b) {
    return std::tuple(a.next_ms.has_value(), a.next_ms.value_or(0), a.created_ms) <
           std::tuple(b.next_ms.has_value(), b.next_ms.value_or(0), b.created_ms);
  });

  Json agents = Json::array();
  std::vector<std::optional<std::string>> doing;
  const interact::Labels labels;
  for (const auto& entry : taken.agents) {
    doing.push_back(doing_label(entry, taken.tasks, labels));
    const auto& agent = entry.record;
    AgentNodeExtras extras;
    const std::string lane = orch.project_id() + "/" + agent.name;
    // A lane missing from the list read earlier is asked for by name. Without a lane table the
    // session stays unset.
    if (const auto it = sessions.find(lane); it != sessions.end()) {
      extras.session = it->second;
    } else if (lanes) {
      extras.session = lanes->snapshot(lane);
    }
    if (agent.last_context) extras.context = ContextUse{agent.last_context->total, agent.last_context->budget};
    extras.step = current_step(entry);
    agents.push_back(agent_node(agent, extras));
  }

  std::vector<Edge> edges = agent_edges(taken.agents);
  Json tasks = Json::array();
  orchestrate::Usage usage = orchestrate::Usage::zero();
  for (const auto& entry : taken.tasks) {
    // The result is shortened on a copy, so the entry itself keeps its full text.
    orchestrate::TaskRecord shown = entry.record;
    if (shown.result) shown.result = clip_trimmed(*shown.result, kGraphResultChars);
    tasks.push_back(task_node(shown, task_extras(entry, taken.at_ms)));
    add_task_edges(edges, shown);
    add_usage(usage, shown.usage);
  }
  for (const auto& message : taken.messages) {
    edges.push_back({EdgeKind::message, agent_id(message.from), agent_id(message.to), std::nullopt});
  }

  Json accounts = Json::array();
  for (const auto& capacity : capacities) accounts.push_back(capacity_view(capacity));
  Json schedules = Json::array();
  for (const auto& schedule : taken.schedules) schedules.push_back(schedule.write_json());

  // Json keeps keys in the order they are added, so the order of these assignments is the order
  // that readers of the graph see.
  Json graph = {{"project", orch.project_id()}};
  // A store that cannot answer only costs the key, not the graph. A negative number is raised to 0
  // before the cast, which would otherwise wrap it.
  if (seq) graph["seq"] = static_cast<std::uint64_t>(std::max<std::int64_t>(*seq, 0));
  graph["at_ms"] = taken.at_ms;
  graph["agents"] = std::move(agents);
  graph["tasks"] = std::move(tasks);
  graph["edges"] = rec::write_value(edges);
  graph["accounts"] = std::move(accounts);
  graph["usage"] = rec::write_value(usage);
  graph["schedules"] = std::move(schedules);
  return GraphAnswer{std::move(graph), std::move(doing)};
}

}  // namespace qiv::interact

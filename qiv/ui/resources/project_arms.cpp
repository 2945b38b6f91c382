/*
 * Answers the operations on a project resource. run_project_arm is the way in: it first serves the
 * kinds that need no orchestrator, then finds the chat's orchestrator and hands it to the arm for
 * the kind. The arms read from the store, the orchestrator or the chat, while event texts, the
 * graph and the calls of a turn come from functions in arm.services. Failures travel back as the
 * unexpected side of CallResult. Two arms leave something behind: workspace given a path changes
 * the project, and graph registers its reader.
 */
#include "qiv/ui/resources/project_arms.hpp"

#include <algorithm>
#include <limits>

#include "qiv/core/text.hpp"
#include "qiv/interact/interaction/graph_builder.hpp"
#include "qiv/interact/interaction/state_view.hpp"
#include "qiv/interact/interaction/task_events.hpp"
#include "qiv/model/lanes/lane_table.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/tasks.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/research.hpp"
#include "qiv/ui/chat/lookup.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/chat/project_calls.hpp"
#include "qiv/ui/host/event_lines.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
using orchestrate::OrchEvent;
using orchestrate::Orchestrator;

// Sets the project's folder on the chat the reference names, while no turn
// of that chat runs; the chat's view shows the changed project.
std::expected<void, std::string> change_workspace(const ArmContext& arm, const ResourceContext& cx,
                                                  const std::string& path) {
  auto chat = find_chat(arm, cx.ref.location.session, "", false, arm.stop);
  if (!chat) return std::unexpected(chat.error().full_text());
  // A working chat is refused before its session lock is asked for.
  if ((*chat)->is_turn_running()) return std::unexpected(std::string("that chat is working"));
  // Held to the end of the function, so that storing the project, replacing it in the session and
  // refreshing the view happen under one lock. Getting no lock is reported as a stopped call.
  auto lock = (*chat)->lock_session(arm.stop);
  if (!lock) return std::unexpected(std::string(kCallStopped));
  // The store goes first: when the path is rejected, for instance because it is not a folder, the
  // function returns here and the session still holds its old project.
  auto moved = set_project_workspace(arm.store, cx.project.id, path);
  if (!moved) return std::unexpected(std::move(moved).error());
  replace_session_project(lock->session(), std::move(*moved));
  (*chat)->refresh_view(lock->session());
  return {};
}

// One operation both reads and sets. A path that is missing or only blanks, such as "  ", changes
// nothing and answers the present folder; any other path is set first and the answer is then read
// back.
CallResult workspace(const ArmContext& arm, const ResourceContext& cx) {
  if (const std::string path = Params(cx.input).trimmed_text("path"); !path.empty()) {
    if (auto changed = change_workspace(arm, cx, path); !changed) {
      return std::unexpected(std::move(changed).error());
    }
  }
  // Read again because cx.project was taken before a possible change and would give the old
  // folder's `chosen`. It still serves when the project is not stored.
  auto stored = store::store_project_get(arm.store, cx.project.id);
  if (!stored) return std::unexpected(std::move(stored).error());
  const Project project = *stored ? std::move(**stored) : cx.project;
  // Gives a folder also for a project that never chose one, so `path` alone does not tell the two
  // apart; `chosen` does.
  auto folder = runtime::project_workspace(arm.store, project.id);
  if (!folder) return std::unexpected(ui_error(folder.error()));
  return Json{{"path", folder->string()}, {"chosen", project.workspace.has_value()}};
}

// The task's whole history in its JSON forms.
std::expected<std::vector<Json>, std::string> task_events(Orchestrator& orch, std::string_view task) {
  // A task that no event names gives an empty list, not an error. Callers that need the task to
  // exist look it up themselves, as task_view and task_call do.
  auto events = interact::task_events(orch, task);
  if (!events) return std::unexpected(std::move(events).error());
  std::vector<Json> out;
  out.reserve(events->size());
  for (auto& event : *events) out.push_back(std::move(event.json));
  return out;
}

// Drops from the front, so the newest entries stay in order: with 2,601 entries and `most` at
// 2,000 the first 601 go. The size test also keeps end() - most from reaching before begin().
void keep_last(std::vector<Json>& entries, std::size_t most) {
  if (entries.size() > most) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(most));
}

// Answers one page of the feed. `after` is exclusive, so a reader goes on by passing the seq of
// the last event it got; without it the page starts at the beginning of the stream.
CallResult orch_events(const ArmContext& arm, const ResourceContext& cx, Orchestrator& orch) {
  const auto& feed_text = arm.services.feed_text;
  const Params p(cx.input);
  const std::uint64_t after = p.count("after").value_or(0);
  // A limit that is missing or not a count falls back to the default, and a larger one is cut to
  // the cap without an error. Zero is a count, so it gives an empty page.
  const std::uint64_t limit = std::min(p.count("limit").value_or(kEventsByDefault), kEventsAtMost);
  auto events = orchestrate::orch_events_after(orch.store(), orch.event_stream(), after, limit);
  if (!events) return std::unexpected(std::move(events).error());
  // Made an array at once, so that a page without events is [] and not null.
  Json entries = Json::array();
  for (const OrchEvent& event : *events) {
    // One event that cannot be written fails the whole page; skipping it would leave a gap the
    // reader could not see.
    auto value = orchestrate::write_orch_event(event);
    if (!value) return std::unexpected(std::move(value).error());
    // Events without a line get a view too. The page thus has as many entries as events were read,
    // and its last entry has the seq to page from.
    entries.push_back(orch_event_view(*value, feed_text(*value)));
  }
  return entries;
}

// Builds two lists from the same history: the timeline takes the events that have a line, the feed
// those that keep_shown_event_views selects. They can differ in length, so their indexes do not
// correspond.
CallResult task_view(const ArmContext& arm, const ResourceContext& cx, Orchestrator& orch) {
  const auto& feed_text = arm.services.feed_text;
  const std::string id = Params(cx.input).text("task");
  const auto task = orch.tasks().get(id);
  if (!task) return std::unexpected("no task `" + id + "`");
  auto events = task_events(orch, id);
  if (!events) return std::unexpected(std::move(events).error());
  std::vector<Json> timeline;
  for (const Json& event : *events) {
    if (auto entry = task_timeline_entry(feed_text(event), event)) timeline.push_back(std::move(*entry));
  }
  std::vector<Json> feed = keep_shown_event_views(*events, feed_text);
  // Trimmed after the selection, so the limit counts entries that are shown. Trimming the raw
  // events first would let unshown ones use up the room.
  keep_last(timeline, kTaskFeedKept);
  keep_last(feed, kTaskFeedKept);
  return Json{{"task", task->write_json()}, {"timeline", std::move(timeline)}, {"feed", std::move(feed)}};
}

// The state of the chat the reference resolved to, also when it is named by
// the beginning of its id.
CallResult state(const ArmContext& arm, const ResourceContext& cx) {
  // The project and session to read under come from here and not from cx, because a chat working
  // in another project's scope keeps its state there. The artifacts are read from that same
  // project.
  auto opening = opening_conversation(arm, cx);
  if (!opening) return std::unexpected(std::move(opening).error());
  auto research = store::store_research_state_get(arm.store, opening->project, opening->session);
  if (!research) return std::unexpected(std::move(research).error());
  auto artifacts = store::store_artifact_list(arm.store, opening->project);
  if (!artifacts) return std::unexpected(std::move(artifacts).error());
  // A chat that never recorded a state gets the view of an empty one, so the answer has the same
  // shape in both cases.
  return interact::state_view(research->value_or(ResearchState{}), *artifacts);
}

// Reads the invocation a call names; null when it names none or it is gone.
CallResult call_answer(const ArmContext& arm, const ResourceContext& cx, CallTrace call) {
  Json invocation = nullptr;
  if (call.invocation) {
    // An invocation is stored per project. The call's own project wins when it names one; the
    // project of the request is the fallback.
    const std::string& project = call.invocation_project ? *call.invocation_project : cx.project.id;
    auto found = store::store_invocation_get(arm.store, project, *call.invocation);
    if (!found) return std::unexpected(std::move(found).error());
    if (*found) {
      auto value = (*found)->to_json_value();
      if (!value) return std::unexpected(std::move(value).error());
      invocation = std::move(*value);
    }
  }
  Json answer = Json::object();
  answer["call"] = std::move(call.call);
  answer["invocation"] = std::move(invocation);
  answer["entries"] = std::move(call.entries);
  return answer;
}

CallResult call_detail(const ArmContext& arm, const ResourceContext& cx) {
  auto chat = find_chat(arm, cx.ref.location.session, "", false, arm.stop);
  if (!chat) return std::unexpected(std::move(chat).error());
  const Params p(cx.input);
  TurnChoice turn;
  // An index that is absent or null leaves the turn choice at its default. One that is present
  // must be valid, so a bad index is an error and never taken for "not given".
  if (const Json* index = p.find("index"); index && !index->is_null()) {
    const auto read = p.count("index");
    // Keeps the cast below from wrapping: 4,294,967,295 is accepted, while 4,294,967,296 would
    // become turn 0.
    if (!read || *read > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string("invalid turn index"));
    }
    turn = static_cast<std::uint32_t>(*read);
  }
  // Unlike the turn index, the call's number has no default.
  const auto n = p.count("n");
  if (!n) return std::unexpected(std::string("invalid call index"));
  const auto& chat_call = arm.services.chat_call;
  auto call = chat_call(arm.store, **chat, turn, *n, arm.stop);
  if (!call) return std::unexpected(std::move(call).error());
  if (!*call) return std::unexpected("no call #" + std::to_string(*n));
  return call_answer(arm, cx, std::move(**call));
}

CallResult graph(const ArmContext& arm, const ResourceContext& cx, Orchestrator& orch) {
  // Registered before the build, so the reader stays subscribed also when the build fails. The key
  // is the project's id with "orch", and a repeated call with the same reference adds no second
  // entry.
  arm.services.registry.insert({ResourceKind::project, cx.project.id, "orch"}, cx.ref);
  const auto& build = arm.services.build_graph;
  const auto& lanes_of = arm.services.lanes;
  // This local shares ownership of the table for as long as the builder uses the raw pointer
  // below. Without a lanes service the builder gets null.
  const model::SharedLaneTable lanes = lanes_of ? lanes_of() : nullptr;
  auto built = build(orch, lanes.get());
  if (!built) return std::unexpected(std::move(built).error());
  Json answer = std::move(built->graph);
  if (auto agents = answer.find("agents"); agents != answer.end() && agents->is_array()) {
    // Labels are matched to agents by position, so the builder must list both in the same order.
    // Each agent gets a `doing` member: labels {none, "Waiting for Read file"} give null and the
    // text, and agents past the end of the labels get null.
    for (std::size_t i = 0; i < agents->size(); ++i) {
      const auto& label = i < built->doing.size() ? built->doing[i] : std::nullopt;
      (*agents)[i]["doing"] = label ? Json(*label) : Json(nullptr);
    }
  }
  return answer;
}

// Where the task's turns ran, so where their calls' invocations are stored:
// its execution scope, else its owner's own context; none when the owner is
// gone.
std::optional<std::string> turn_project(Orchestrator& orch, const orchestrate::TaskRecord& task) {
  if (task.execution_scope) return task.execution_scope;
  const auto owner = orch.agents().get(task.owner);
  // An empty scope counts as none, so that call_answer falls back to the request's project and
  // does not look under an empty id.
  if (!owner || owner->scope.empty()) return std::nullopt;
  return owner->scope;
}

CallResult task_call(const ArmContext& arm, const ResourceContext& cx, Orchestrator& orch) {
  const Params p(cx.input);
  const std::string id = p.text("task");
  const std::string call_id = p.text("call");
  auto task = orch.tasks().get(id);
  if (!task) return std::unexpected("no task `" + id + "`");
  const auto& build = arm.services.task_call;
  auto events = task_events(orch, id);
  if (!events) return std::unexpected(std::move(events).error());
  auto call = build(*task, *events, call_id);
  if (!call) return std::unexpected(std::move(call).error());
  if (!*call) return std::unexpected("no call `" + call_id + "` in task `" + id + "`");
  // Filled in only where the builder named no project, and before call_answer, which would
  // otherwise read the invocation from the request's project.
  if (!(*call)->invocation_project) (*call)->invocation_project = turn_project(orch, *task);
  return call_answer(arm, cx, std::move(**call));
}

CallResult agent_conversations(const ArmContext& arm) { return arm.services.agent_conversations(arm.store); }

CallResult agents(Orchestrator& orch) {
  // Oldest created first, then by name.
  Json out = Json::array();
  for (const auto& agent : orch.agents().list()) out.push_back(agent.write_json());
  return out;
}

}  // namespace

std::optional<Json> task_timeline_entry(const FeedText& text, const Json& event) {
  if (text.line.is_null()) return std::nullopt;
  Json agent = nullptr;
  const auto type = event.find("type");
  if (type != event.end() && type->is_string()) {
    // The event's type decides which member holds the agent. The entry's agent stays null when the
    // type has no such member or the event lacks it.
    if (const auto member = interact::event_agent_member(type->get<std::string>())) {
      if (const auto named = event.find(*member); named != event.end()) agent = *named;
    }
  }
  // A missing seq or at_ms becomes null and does not throw. The whole event is copied in beside
  // the digest, so a reader can show its details.
  return Json{{"seq", event.value("seq", Json())}, {"at_ms", event.value("at_ms", Json())},
              {"agent", std::move(agent)},       {"line", text.line},
              {"tone", text.tone},               {"event", event}};
}

Json board_member_entries(const std::vector<orchestrate::AgentRecord>& agents) {
  Json out = Json::array();
  for (const auto& agent : agents) {
    if (agent.state == orchestrate::AgentState::terminated) continue;
    out.push_back(Json{{"name", agent.name}, {"role", agent.spec.role}, {"state", rec::write_value(agent.state)}});
  }
  return out;
}

Json tool_entries(std::vector<runtime::ActionDescriptor> actions) {
  // Capitals come before small letters, so "Zeta" precedes "alpha". The sort is stable: actions of
  // the same name keep the order they were given in.
  std::ranges::stable_sort(actions, {}, &runtime::ActionDescriptor::name);
  Json out = Json::array();
  for (const auto& action : actions) {
    out.push_back(Json{{"name", action.name},
                       {"summary", action.summary},
                       {"risk", rec::write_value(action.risk)},
                       {"input_schema", action.input_schema},
                       {"auto_eligible", action.auto_eligible},
                       {"person_only", action.person_only},
                       {"ask_each_time", action.ask_each_time}});
  }
  return out;
}

CallResult run_project_arm(const ArmContext& arm, const ResourceContext& cx) {
  // These four are served before an orchestrator is looked up, so they do not fail for lack of
  // one. Moving one below chat_orchestrator would add that requirement.
  if (cx.kind == K::workspace) return workspace(arm, cx);
  if (cx.kind == K::state) return state(arm, cx);
  if (cx.kind == K::call_detail) return call_detail(arm, cx);
  if (cx.kind == K::agents && Params(cx.input).flag("all")) return agent_conversations(arm);
  auto orch = chat_orchestrator(arm, cx.ref);
  if (!orch) return std::unexpected(std::move(orch).error());
  switch (cx.kind) {
    case K::orch_events:
      return orch_events(arm, cx, **orch);
    // The raw history, neither trimmed nor checked against the stored tasks: an unknown id answers
    // [], where K::task answers an error.
    case K::task_trace: {
      auto events = task_events(**orch, Params(cx.input).text("task"));
      if (!events) return std::unexpected(std::move(events).error());
      return Json(std::move(*events));
    }
    case K::task:
      return task_view(arm, cx, **orch);
    case K::task_call:
      return task_call(arm, cx, **orch);
    case K::graph:
      return graph(arm, cx, **orch);
    case K::agents:
      return agents(**orch);
    // A kind routed here without a case above ends as an error that names it, so a new operation
    // needs its case in this switch or among the early returns.
    default:
      return std::unexpected(operation_not_built(cx.kind));
  }
}

}  // namespace qiv::ui

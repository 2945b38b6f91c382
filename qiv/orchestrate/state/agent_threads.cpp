/*
 * Lists an agent's conversations and starts new ones, working on the records in the store. The
 * listing gathers ids from the agent's record, the sessions of its scope and the threads of its
 * tasks, then loads each session, drops those that do not belong and marks where a task is under
 * way. A failing store call ends the whole listing with its error, while a single missing or
 * unreadable session is skipped.
 */
#include "qiv/orchestrate/state/agent_threads.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

// One of these marks is enough to keep a session out of the agent's list.
bool carries_other_work(const SessionRecord& session) {
  return session.work_item || session.execution_scope || session.execution_managed;
}

std::expected<std::vector<TaskRecord>, OrchError> agent_tasks(store::Store& store, std::string_view project,
                                                              std::string_view agent) {
  auto rows = QIV_TRY(orch_store(store::store_record_list(store, kTaskRecordKind, project)));
  std::vector<TaskRecord> tasks;
  for (const Json& row : rows) {
    auto task = TaskRecord::read_json(row);
    // A record that does not read names no conversation of the agent.
    if (task && task->owner == agent && task->project == project) tasks.push_back(std::move(*task));
  }
  // Oldest first, which later decides which unfinished task a conversation shows as running.
  std::ranges::stable_sort(tasks, {}, &TaskRecord::created_ms);
  return tasks;
}

}  // namespace

std::expected<std::vector<AgentThread>, OrchError> agent_task_records_view(store::Store& store,
                                                                          std::string_view project,
                                                                          std::string_view agent) {
  auto rows = QIV_TRY(orch_store(store::store_record_list(store, kAgentRecordKind, project)));
  auto agents = QIV_TRY(orch_read(read_agents_by_name(rows)));
  const auto found = agents.find(std::string(agent));
  if (found == agents.end()) return std::unexpected(unknown_agent_error(agent));
  const AgentRecord& record = found->second;
  const auto tasks = QIV_TRY(agent_tasks(store, project, record.name));

  // Every conversation id once, in the order it was met.
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  // The set tells whether an id is new, the vector keeps the order; that order breaks ties in the
  // final sort, with the agent's own session in front.
  auto note = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  if (record.session) note(*record.session);
  // A scope that is the project itself holds the person's chats, not the agent's.
  if (record.scope != record.project) {
    const auto sessions = QIV_TRY(orch_store(store::store_session_list(store, record.scope)));
    for (const Json& value : sessions) {
      const auto id = value.find("id");
      if (id != value.end() && id->is_string()) note(id->get<std::string>());
    }
  }
  // Reaches conversations that the scope did not list, including those of an agent whose scope is
  // the project.
  for (const TaskRecord& task : tasks) {
    if (task.thread) note(*task.thread);
  }

  const auto titles = agent_thread_titles(record, tasks);
  std::vector<AgentThread> threads;
  for (const std::string& id : ids) {
    auto stored = QIV_TRY(orch_store(store::store_session_get(store, id)));
    // An id can be named by a record or task and have no stored session; it is left out rather
    // than reported.
    if (!stored) continue;
    auto session = SessionRecord::from_json(*stored);
    if (!session || carries_other_work(*session)) continue;
    AgentThread thread;
    thread.id = id;
    thread.title = session->title;
    // A stored title wins; the titles worked out from the record and tasks only fill in for an
    // empty one.
    if (thread.title.empty()) {
      if (const auto named = titles.find(id); named != titles.end()) thread.title = named->second;
    }
    thread.updated_at = session->updated_at;
    thread.turns = session->turn_count;
    thread.default_ = record.session && *record.session == id;
    for (const TaskRecord& task : tasks) {
      if (!is_unfinished(task.state)) continue;
      // A task without a thread belongs to the agent's default conversation. If the record names
      // no session there is no default, and such a task marks nothing.
      const bool here = task.thread ? *task.thread == id : thread.default_;
      if (!here) continue;
      thread.running = task.id;
      // Asking means the running task has put a question that has no answer yet.
      thread.asking = task.question && !task.question->answer;
      // The oldest unfinished task stands for the conversation; later ones on the same thread are
      // not shown.
      break;
    }
    threads.push_back(std::move(thread));
  }
  // Latest update first.
  std::ranges::stable_sort(threads, [](const AgentThread& a, const AgentThread& b) {
    return a.updated_at.unix_nanos() > b.updated_at.unix_nanos();
  });
  return threads;
}

// Refuses an unknown agent, then a terminated one, then what refuse_agent_program turns down, all
// before anything is stored. The new session goes under the agent's scope and does not become its
// default. Where that scope is the project itself, the listing above shows it only once a task
// names it as its thread or the record as its session.
std::expected<std::string, OrchError> start_agent_conversation(Orchestrator& orch, std::string_view agent) {
  const auto found = orch.agents().get(agent);
  if (!found) return std::unexpected(unknown_agent_error(agent));
  if (found->state == AgentState::terminated) return std::unexpected(agent_terminated_error(agent));
  QIV_TRY(refuse_agent_program(*found));
  const SessionRecord session = SessionRecord::make(new_uuid_v4(), found->scope, CarryPolicy{}, std::nullopt);
  auto value = session.write_json();
  if (!value) return std::unexpected(orch_json_error(value.error().message));
  QIV_TRY(orch_store(store::store_session_insert(orch.store(), session.id, session.project, *value)));
  return session.id;
}

std::expected<std::vector<AgentThread>, OrchError> agent_conversations(Orchestrator& orch, std::string_view agent) {
  return agent_task_records_view(orch.store(), orch.project_id(), agent);
}

}  // namespace qiv::orchestrate

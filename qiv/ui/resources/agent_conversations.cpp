/*
 * Builds the agents' list by reading stored records in two passes. project_agent_records walks the
 * projects and keeps the agent records that parse and pass refusal; agent_entries_list then
 * filters them by state, turns each into a JSON entry and sorts the result. Task rows are read
 * once a project has an agent to list, and what is drawn from them is kept in two maps that live
 * only for that call. A failed store read ends the whole call with a UiError, while a record that
 * cannot be used is passed over.
 */
#include "qiv/ui/resources/agent_conversations.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "qiv/core/log.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::ui {

namespace {

using orchestrate::AgentRecord;
using orchestrate::TaskRecord;

constexpr std::string_view kAgentKind = "orch_agent";

void skip_agent(std::string_view reason, std::string_view project) {
  log::warn(kAgentConversationsLog, "skipping an agent record", {{"reason", std::string(reason)}, {"project", std::string(project)}});
}

// Why the record is not one of the project's agents; none when it is.
std::expected<std::optional<std::string_view>, UiError> refusal(store::Store& store, const AgentRecord& agent,
                                                                const Project& project) {
  // Compared first because it needs no store read. The rows come by the scope they are stored
  // under, so the project named inside a record can differ.
  if (agent.project != project.id) return "agent belongs to another project";
  auto scope = store::store_project_get(store, agent.scope);
  // A failed read is the outer error and ends the listing; a context that is absent is only a
  // reason to skip this one agent.
  if (!scope) return std::unexpected(ui_error(std::move(scope).error()));
  if (!*scope) return "agent context no longer exists";
  // The context may be the project itself or a direct child of it. Only one parent step is looked
  // at, so a grandchild is refused.
  if ((*scope)->id != project.id && (*scope)->parent != project.id) return "agent context belongs to another project";
  return std::nullopt;
}

// One listing reads the same task rows twice, through asking_owners and through
// project_conversation_tasks. Only the first passes true for log_unreadable, so a bad row gives
// one warning per project and listing, not two.
std::expected<std::vector<TaskRecord>, UiError> readable_tasks(store::Store& store, std::string_view project,
                                                               bool log_unreadable) {
  auto rows = store::store_record_list(store, orchestrate::kTaskRecordKind, project);
  if (!rows) return std::unexpected(ui_error(std::move(rows).error()));
  std::vector<TaskRecord> tasks;
  for (const Json& row : *rows) {
    auto task = TaskRecord::read_json(row);
    if (task) {
      tasks.push_back(std::move(*task));
    } else if (log_unreadable) {
      log::warn(kAgentConversationsLog, "skipped a task record that does not read",
                {{"error", task.error().message}, {"project", std::string(project)}});
    }
  }
  return tasks;
}

// The agents of the project that own an unfinished task with an open question.
std::expected<std::set<std::string, std::less<>>, UiError> asking_owners(store::Store& store,
                                                                         std::string_view project) {
  auto tasks = readable_tasks(store, project, true);
  if (!tasks) return std::unexpected(std::move(tasks).error());
  std::set<std::string, std::less<>> owners;
  for (const auto& task : *tasks) {
    // The bare owner name is enough as a key because each set covers a single project; two
    // projects may both have a "writer".
    if (orchestrate::is_unfinished(task.state) && task.question && !task.question->answer) owners.insert(task.owner);
  }
  return owners;
}

// The title of the agent's latest conversation that a person holds with it.
std::expected<Json, UiError> preview(store::Store& store, const AgentRecord& agent,
                                     const std::vector<TaskRecord>& conversation_tasks) {
  auto sessions = store::store_session_list(store, agent.scope);
  if (!sessions) return std::unexpected(ui_error(std::move(sessions).error()));
  // The first session that passes the filter decides the result, so "latest" rests on the order in
  // which the store lists them.
  for (const Json& value : *sessions) {
    auto session = SessionRecord::from_json(value);
    if (!session || session->project != agent.scope || session->work_item || session->execution_scope ||
        session->execution_managed || session->turn_count == 0) {
      continue;
    }
    const auto titles = orchestrate::agent_thread_titles(agent, conversation_tasks);
    const auto it = titles.find(session->id);
    // A session without a title gives null at once; older sessions are not tried in its place.
    return it == titles.end() ? Json(nullptr) : Json(it->second);
  }
  return Json(nullptr);
}

}  // namespace

std::expected<std::vector<AgentEntry>, UiError> project_agent_records(store::Store& store) {
  auto projects = store::store_project_list(store);
  if (!projects) return std::unexpected(ui_error(std::move(projects).error()));
  std::vector<AgentEntry> entries;
  for (const Project& project : *projects) {
    auto rows = store::store_record_list(store, kAgentKind, project.id);
    if (!rows) return std::unexpected(ui_error(std::move(rows).error()));
    for (const Json& row : *rows) {
      auto agent = AgentRecord::read_json(row);
      if (!agent) {
        skip_agent(agent.error().message, project.id);
        continue;
      }
      auto refused = refusal(store, *agent, project);
      // Two layers are unpacked here: the outer error is a store failure and is returned, the
      // inner optional is the reason to skip.
      if (!refused) return std::unexpected(std::move(refused).error());
      if (*refused) {
        skip_agent(**refused, project.id);
        continue;
      }
      // The project is copied into the entry, since the list it comes from ends with this
      // function. The agent is moved out last, after refusal has read it.
      entries.push_back({std::move(*agent), project});
    }
  }
  return entries;
}

std::expected<std::vector<TaskRecord>, UiError> project_conversation_tasks(store::Store& store,
                                                                           std::string_view project) {
  auto tasks = readable_tasks(store, project, false);
  if (!tasks) return tasks;
  // Drops tasks stored under this project that name another one, and those that did not start from
  // outside in their own conversation.
  std::erase_if(*tasks, [&](const TaskRecord& task) {
    return task.project != project || !std::holds_alternative<orchestrate::ExternalOrigin>(task.origin) ||
           task.conversation || task.run || task.submission;
  });
  // Stable, so tasks created in the same millisecond keep the store's order.
  std::ranges::stable_sort(*tasks, {}, &TaskRecord::created_ms);
  return tasks;
}

std::expected<Json, UiError> agent_conversations_list(store::Store& store) {
  return agent_entries_list(store, AgentsListed::live);
}

std::expected<Json, UiError> agent_entries_list(store::Store& store, AgentsListed which) {
  auto entries = project_agent_records(store);
  if (!entries) return std::unexpected(std::move(entries).error());
  // Both maps are keyed by project id and filled at a project's first listed agent, so ten agents
  // in one project cost one pair of task reads.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> asking;
  std::map<std::string, std::vector<TaskRecord>, std::less<>> conversation_tasks;
  std::vector<std::pair<std::uint64_t, Json>> listed;
  for (const AgentEntry& entry : *entries) {
    const AgentRecord& agent = entry.agent;
    const std::string& project = entry.project.id;
    // Skips when the agent's state and the wanted kind disagree: a terminated agent under live
    // gives true != false and is skipped, under ended true != true and stays. Standing before the
    // task reads, it also spares them for projects with nothing to list.
    if ((agent.state == orchestrate::AgentState::terminated) != (which == AgentsListed::ended)) continue;
    if (!asking.contains(project)) {
      auto owners = asking_owners(store, project);
      if (!owners) return std::unexpected(std::move(owners).error());
      asking.emplace(project, std::move(*owners));
    }
    if (!conversation_tasks.contains(project)) {
      auto tasks = project_conversation_tasks(store, project);
      if (!tasks) return std::unexpected(std::move(tasks).error());
      conversation_tasks.emplace(project, std::move(*tasks));
    }
    auto shown = preview(store, agent, conversation_tasks.at(project));
    if (!shown) return std::unexpected(std::move(shown).error());
    auto scope = store::store_project_get(store, agent.scope);
    if (!scope) return std::unexpected(ui_error(std::move(scope).error()));
    // The context was there when refusal looked, but this is a later read without a lock; if it
    // has gone since, the entry falls back to the project's folder.
    const std::optional<std::string> own = *scope ? (*scope)->workspace : std::nullopt;
    const std::optional<std::string> folder = own ? own : entry.project.workspace;
    const auto& spec = agent.spec;
    Json out = {{"project", project}, {"project_name", entry.project.name}, {"name", agent.name},
                {"title", spec.title}, {"look", spec.look}, {"role", spec.role}};
    out["state"] = rec::write_value(agent.state);
    out["asking"] = asking.at(project).contains(agent.name);
    out["running"] = agent.running;
    out["updated_ms"] = agent.updated_ms;
    out["preview"] = std::move(*shown);
    // True only when a model is set and it parses as an agent reference, as "agent:codex" does.
    out["program"] = spec.model && orchestrate::parse_agent_reference(*spec.model).has_value();
    out["model"] = spec.model ? Json(*spec.model) : Json(nullptr);
    out["description"] = spec.description;
    out["folder"] = folder ? Json(*folder) : Json(nullptr);
    out["own_folder"] = own.has_value();
    listed.emplace_back(agent.updated_ms, std::move(out));
  }
  // Descending by time, and stable: times 5, 9, 5 become 9, 5, 5 with the two fives still in the
  // order of project_agent_records.
  std::ranges::stable_sort(listed, std::greater<>{}, &std::pair<std::uint64_t, Json>::first);
  // Started as an array so that no agents gives [] and not null.
  Json list = Json::array();
  for (auto& [updated, entry] : listed) list.push_back(std::move(entry));
  return list;
}

}  // namespace qiv::ui

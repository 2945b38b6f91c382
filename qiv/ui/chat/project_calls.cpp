#include "qiv/ui/chat/project_calls.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/work/participants.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/dispatch/params.hpp"
#include "qiv/ui/host/views.hpp"

namespace qiv::ui {

namespace {

std::expected<std::vector<Project>, std::string> top_level_projects(store::Store& store) {
  auto all = store::store_project_list(store);
  if (!all) return std::unexpected(all.error().message);
  std::erase_if(*all, [](const Project& p) { return p.parent.has_value(); });
  return std::move(*all);
}

struct Row {
  SessionRecord record;
  std::string project_name;
};

// The stored conversations of one project (all with none) with their
// project's name; the sessions kept in the background are left out.
std::expected<std::vector<Row>, std::string> project_rows(store::Store& store,
                                                          std::optional<std::string_view> project,
                                                          const std::map<std::string, std::string>& names) {
  auto listed = store::store_session_list(store, project);
  if (!listed) return std::unexpected(listed.error().message);
  std::vector<Row> rows;
  for (const auto& value : *listed) {
    auto record = SessionRecord::from_json(value);
    if (!record) return std::unexpected(record.error().message);
    if (record->background) continue;
    const auto name = names.find(record->project);
    std::string project_name = name != names.end() ? name->second : std::string();
    rows.push_back(Row{std::move(*record), std::move(project_name)});
  }
  return rows;
}

// The sessions of the chats with a running turn, held chats included.
std::set<std::string, std::less<>> working_sessions(const Host& host) {
  std::set<std::string, std::less<>> out;
  for (const auto& item : host.working_list()) {
    if (const auto it = item.find("session"); it != item.end() && it->is_string()) out.insert(it->get<std::string>());
  }
  return out;
}

// The participants the rows' project records for each of its rows; a
// project whose participants cannot be read shows none.
std::map<std::string, std::vector<std::string>> participants_of(store::Store& store, const std::vector<Row>& rows) {
  std::map<std::string, std::set<std::string, std::less<>>> by_project;
  for (const auto& row : rows) by_project[row.record.project].insert(row.record.id);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [project, sessions] : by_project) {
    auto found = orchestrate::conversation_participants(store, project, sessions);
    if (!found) {
      log::warn("qiv_ui::host", "could not read chat participants", {{"error", found.error().message}});
      continue;
    }
    for (auto& [session, names] : *found) out[session] = {names.begin(), names.end()};
  }
  return out;
}

}  // namespace

CallResult host_projects(Host& host, const Json&, std::stop_token) {
  auto current = host.chat_project();
  if (!current) return std::unexpected(std::move(current).error());
  auto projects = top_level_projects(host.store());
  if (!projects) return std::unexpected(std::move(projects).error());
  Json out = Json::array();
  for (const auto& project : *projects) out.push_back(ProjectSummary::of(project, project.id == current->id).write_json());
  return out;
}

CallResult host_sessions(Host& host, const Json& params, std::stop_token) {
  const Params p(params);
  const bool general = p.flag("general");
  const std::string project = p.text("project");

  auto all_projects = store::store_project_list(host.store());
  if (!all_projects) return std::unexpected(all_projects.error().message);
  std::map<std::string, std::string> names;
  for (const auto& each : *all_projects) names.emplace(each.id, each.name);

  std::vector<Row> rows;
  if (general) {
    for (const auto& each : *all_projects) {
      if (each.parent) continue;
      auto listed = project_rows(host.store(), each.id, names);
      if (!listed) return std::unexpected(std::move(listed).error());
      for (auto& row : *listed) {
        const SessionRecord& r = row.record;
        if (r.work_item || r.execution_scope || r.execution_managed) continue;
        rows.push_back(std::move(row));
      }
    }
  } else {
    std::optional<std::string> scope;
    if (!project.empty()) {
      if (!names.contains(project)) return std::unexpected("no project with id `" + project + "`");
      scope = project;
    } else if (!p.flag("all")) {
      auto current = host.chat_project();
      if (!current) return std::unexpected(std::move(current).error());
      scope = current->id;
    }
    auto listed = project_rows(host.store(), scope, names);
    if (!listed) return std::unexpected(std::move(listed).error());
    rows = std::move(*listed);
  }

  if (general) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.record.updated_at.unix_nanos() > b.record.updated_at.unix_nanos(); });
  }
  const std::string current_session = host.current_chat()->session_id();
  const bool held_current = host.current_held_chat().has_value();
  const auto working = working_sessions(host);
  auto participants = participants_of(host.store(), rows);

  std::vector<std::pair<std::string, Json>> out;
  for (const auto& row : rows) {
    // A held chat shown as current makes no stored row current, except in
    // the general list.
    const bool current = row.record.id == current_session && (general || !held_current);
    SessionSummary summary = SessionSummary::of(row.record, row.project_name, current);
    if (const auto it = participants.find(row.record.id); it != participants.end() && !it->second.empty()) {
      summary.participants = it->second;
    }
    auto value = summary.write_json();
    if (!value) return std::unexpected(value.error().message);
    if (working.contains(row.record.id)) (*value)["working"] = true;
    std::string updated = value->value("updated_at", std::string());
    out.emplace_back(std::move(updated), std::move(*value));
  }
  if (!general) {
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  Json list = Json::array();
  for (auto& [updated, value] : out) list.push_back(std::move(value));
  return list;
}

}  // namespace qiv::ui

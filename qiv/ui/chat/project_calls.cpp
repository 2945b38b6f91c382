#include "qiv/ui/host/page_events.hpp"
#include "qiv/ui/chat/project_calls.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/orchestrate/work/participants.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/chat/attention.hpp"
#include "qiv/ui/chat/held_origin.hpp"
#include "qiv/ui/chat/operations.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/call_routes.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/views.hpp"

namespace qiv::ui {

namespace {

struct Row {
  SessionRecord record;
  std::string project_name;
};

// The stored conversations of one project (all with none) with their
// project's name; the sessions kept in the background are left out.
std::expected<std::vector<Row>, UiError> project_rows(store::Store& store, std::optional<std::string_view> project,
                                                      const std::map<std::string, std::string>& names) {
  auto listed = store::store_session_list(store, project);
  if (!listed) return std::unexpected(ui_error_message(std::move(listed).error()));
  std::vector<Row> rows;
  for (const auto& value : *listed) {
    auto record = SessionRecord::from_json(value);
    if (!record) return std::unexpected(ui_error(std::move(record).error()));
    if (record->background) continue;
    const auto name = names.find(record->project);
    std::string project_name = name != names.end() ? name->second : std::string();
    rows.push_back(Row{std::move(*record), std::move(project_name)});
  }
  return rows;
}

// The sessions of the chats with a running turn, held chats included.
std::set<std::string, std::less<>> working_sessions(const CallContext& call) {
  std::set<std::string, std::less<>> out;
  for (const auto& item : working_list(call)) {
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

CallResult host_projects(const CallContext& call, const Json&, std::stop_token) {
  auto current = chat_project(call);
  if (!current) return std::unexpected(std::move(current).error());
  auto projects = top_level_projects(call.store);
  if (!projects) return std::unexpected(std::move(projects).error());
  Json out = Json::array();
  for (const auto& project : *projects)
    out.push_back(ProjectSummary::of(project, project.id == current->id).write_json());
  return out;
}

CallResult host_sessions(const CallContext& call, const Json& params, std::stop_token) {
  const Params p(params);
  const bool general = p.flag("general");
  const std::string project = p.text("project");

  auto all_projects = store::store_project_list(call.store);
  if (!all_projects) return std::unexpected(ui_error_message(std::move(all_projects).error()));
  std::map<std::string, std::string> names;
  for (const auto& each : *all_projects) names.emplace(each.id, each.name);

  std::vector<Row> rows;
  std::optional<std::string> scope;  // none: every project
  if (general) {
    for (const auto& each : *all_projects) {
      if (each.parent) continue;
      auto listed = project_rows(call.store, each.id, names);
      if (!listed) return std::unexpected(std::move(listed).error());
      for (auto& row : *listed) {
        const SessionRecord& r = row.record;
        if (r.work_item || r.execution_scope || r.execution_managed) continue;
        rows.push_back(std::move(row));
      }
    }
  } else {
    if (!project.empty()) {
      if (!names.contains(project)) return std::unexpected(ui_not_found("no project with id `" + project + "`"));
      scope = project;
    } else if (!p.flag("all")) {
      auto current = chat_project(call);
      if (!current) return std::unexpected(std::move(current).error());
      scope = current->id;
    }
    auto listed = project_rows(call.store, scope, names);
    if (!listed) return std::unexpected(std::move(listed).error());
    rows = std::move(*listed);
  }

  // By the time itself: its text drops a fraction's trailing zeros, so as
  // text a whole second sorts after the fractions of that second.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.record.updated_at.unix_nanos() > b.record.updated_at.unix_nanos();
  });
  const std::string current_session = call.chats.current()->session_id();
  const bool held_current = call.held.current().has_value();
  const auto working = working_sessions(call);
  auto participants = participants_of(call.store, rows);

  Json list = Json::array();
  for (const auto& row : rows) {
    // A held chat shown as current makes no stored row current, except in
    // the general list.
    const bool current = row.record.id == current_session && (general || !held_current);
    SessionSummary summary = SessionSummary::of(row.record, row.project_name, current);
    if (const auto it = participants.find(row.record.id); it != participants.end() && !it->second.empty()) {
      summary.participants = it->second;
    }
    auto value = summary.write_json();
    if (!value) return std::unexpected(std::move(value).error());
    if (working.contains(row.record.id)) (*value)["working"] = true;
    list.push_back(std::move(*value));
  }
  // The chats other runtimes hold follow the local ones.
  for (Json& row : call.callbacks.held_chat_sessions(scope)) list.push_back(std::move(row));
  return list;
}

namespace {

// Where a switch goes: a stored session, or a new one of `project`.
struct Destination {
  std::optional<std::string> session;
  std::string project;
};

// The session the current chat stays in, for a switch that changes nothing.
Destination stay(const ChatHandle& chat) { return Destination{chat.session_id(), {}}; }

// Going to a project: its latest conversation, or a new one; the current
// project keeps the current session.
std::expected<Destination, UiError> go_to(Host& host, const std::expected<Project, UiError>& found) {
  if (!found) return std::unexpected(found.error());
  const Project& project = *found;
  const auto current = host.chats().current();
  if (current->view().project == project.id) return stay(*current);
  auto listed = store::store_session_list(host.store(), project.id);
  if (!listed) return std::unexpected(ui_error_message(std::move(listed).error()));
  for (const auto& value : *listed) {
    auto record = SessionRecord::from_json(value);
    if (!record) return std::unexpected(ui_error(std::move(record).error()));
    if (!record->background) return Destination{record->id, project.id};
  }
  return Destination{std::nullopt, project.id};
}

// Runs `choose` under the chat-switch lock and makes the chat of the session
// it names current.
enum class Quiet { never, when_staying };

template <typename Choose>
CallResult switch_chat(Host& host, std::stop_token stop, Choose&& choose, Quiet mode = Quiet::never) {
  auto guard = host.switch_lock().acquire(stop);
  if (!guard) return std::unexpected(call_stopped());
  const auto left = host.chats().current();
  std::expected<Destination, UiError> chosen = std::forward<Choose>(choose)();
  if (!chosen) return std::unexpected(std::move(chosen).error());

  std::shared_ptr<ChatHandle> target;
  if (chosen->session && *chosen->session == left->session_id()) {
    // Opening the session shown already changes nothing but the window's
    // turning back from a chat another runtime holds.
    if (mode == Quiet::when_staying) {
      host.held_chats().set_current(std::nullopt);
      return chat_resource_scope(host);
    }
    target = left;
  } else if (auto kept = chosen->session ? host.chats().resolve(*chosen->session) : nullptr) {
    host.forget_background_chat(*kept);
    target = std::move(kept);
  } else {
    auto opened = host.open_chat(ChatOpening{chosen->session, chosen->project, nullptr, std::nullopt});
    if (!opened) return std::unexpected(std::move(opened).error());
    target = std::move(*opened);
  }
  if (target != left) {
    host.chats().set_current(target);
    // A working chat carries on in the background; an idle one is let go.
    if (left->is_turn_running()) host.chats().add_open(left);
  }
  // The window shows a chat of this runtime again.
  host.held_chats().set_current(std::nullopt);
  if (auto lock = target->lock_session(stop)) host.refresh_chat_view(*target, lock->session());
  Json summary = chat_resource_scope(host);
  host.publish_event(page_event(SummaryEvent{.summary = summary}));
  host.publish_working();
  return summary;
}

std::expected<Project, UiError> find_or_create_project(store::Store& store, std::string_view name) {
  auto found = store::store_project_find(store, name);
  if (!found) return std::unexpected(ui_error_message(std::move(found).error()));
  if (*found) return std::move(**found);
  if (auto problem = orchestrate::project_name_problem(name)) return std::unexpected(ui_refusal(std::move(*problem)));
  return create_project(store, std::string(name), "");
}

// The project of a folder: the top-level project whose folder it is, else
// a new one named `name`, or after the folder.
std::expected<Project, UiError> folder_project(store::Store& store, std::string_view name, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::unexpected(ui_refusal(path + " is not a folder"));
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(ui_refusal(ec.message()));
  const std::string folder = canonical.string();
  auto projects = top_level_projects(store);
  if (!projects) return std::unexpected(std::move(projects).error());
  for (const auto& project : *projects) {
    if (project.workspace == folder) return project;
  }
  std::string chosen(name);
  if (chosen.empty()) chosen = canonical.filename().string();
  if (chosen.empty()) chosen = "project";
  // A name after the folder is bounded as a given one is.
  if (auto problem = orchestrate::project_name_problem(chosen)) return std::unexpected(ui_refusal(std::move(*problem)));
  auto made = create_project(store, unique_project_name(chosen, *projects), "");
  if (!made) return made;
  auto set = set_project_workspace(store, made->id, folder);
  if (!set) return std::unexpected(ui_refusal(std::move(set).error()));
  return std::move(*set);
}

// The chat now shown: its finished and failed work counts as seen, and
// every page reloads its waiting list, whether or not an item was marked:
// a list another window shows may hold the chat's items.
void chat_shown(Host& host, std::string_view session) {
  clear_session_attention(host, session);
  host.event_hub().publish(page_event(AttentionEvent{}));
}

}  // namespace

std::expected<std::vector<Project>, UiError> top_level_projects(store::Store& store) {
  auto all = store::store_project_list(store);
  if (!all) return std::unexpected(ui_error_message(std::move(all).error()));
  std::erase_if(*all, [](const Project& p) { return p.parent.has_value(); });
  return std::move(*all);
}

std::expected<Project, UiError> project_by_id(store::Store& store, std::string_view id) {
  auto projects = top_level_projects(store);
  if (!projects) return std::unexpected(std::move(projects).error());
  for (auto& project : *projects) {
    if (project.id == id) return std::move(project);
  }
  return std::unexpected(ui_not_found("no project with id `" + std::string(id) + "`"));
}

CallResult host_open_session(Host& host, const Json& params, std::stop_token stop) {
  const std::string id = Params(params).text("id");
  const std::string left = host.chats().current()->session_id();
  CallResult answer = switch_chat(
      host, std::move(stop),
      [&]() -> std::expected<Destination, UiError> {
        auto found = store::store_session_find_prefix(host.store(), id);
        if (!found) return std::unexpected(ui_error_message(std::move(found).error()));
        if (!*found) return std::unexpected(ui_not_found("no session matches `" + id + "`"));
        auto record = SessionRecord::from_json(**found);
        if (!record) return std::unexpected(ui_error(std::move(record).error()));
        // A session whose project was removed opens in the current project.
        auto own = store::store_project_get(host.store(), record->project);
        if (!own) return std::unexpected(ui_error_message(std::move(own).error()));
        if (!*own) return Destination{record->id, host.chats().current()->view().project};
        return Destination{record->id, record->project};
      },
      Quiet::when_staying);
  if (answer) {
    const std::string opened = host.chats().current()->session_id();
    if (opened != left) chat_shown(host, opened);
  }
  return answer;
}

CallResult host_new_session(Host& host, const Json& params, std::stop_token stop) {
  const std::string project = Params(params).text("project");
  return switch_chat(host, std::move(stop), [&]() -> std::expected<Destination, UiError> {
    if (!project.empty()) {
      auto found = project_by_id(host.store(), project);
      if (!found) return std::unexpected(std::move(found).error());
      return Destination{std::nullopt, found->id};
    }
    auto current = chat_project(host);
    if (!current) return std::unexpected(std::move(current).error());
    return Destination{std::nullopt, current->id};
  });
}

CallResult host_open_project(Host& host, const Json& params, std::stop_token stop) {
  const std::string id = Params(params).text("id");
  return switch_chat(host, std::move(stop), [&]() -> std::expected<Destination, UiError> {
    return go_to(host, project_by_id(host.store(), id));
  });
}

CallResult host_switch_project(Host& host, const Json& params, std::stop_token stop) {
  const std::string name = Params(params).trimmed_text("name");
  return switch_chat(host, std::move(stop), [&]() -> std::expected<Destination, UiError> {
    return go_to(host, find_or_create_project(host.store(), name));
  });
}

CallResult open_project_row(Host& host, const Json& params, std::stop_token stop) {
  CallResult answer = host_open_project(host, params, std::move(stop));
  if (answer) chat_shown(host, host.chats().current()->session_id());
  return answer;
}

CallResult switch_project_row(Host& host, const Json& params, std::stop_token stop) {
  CallResult answer = host_switch_project(host, params, std::move(stop));
  if (answer) chat_shown(host, host.chats().current()->session_id());
  return answer;
}

CallResult host_add_project(Host& host, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string name = p.trimmed_text("name");
  const std::string path = p.trimmed_text("path");
  return switch_chat(host, std::move(stop), [&]() -> std::expected<Destination, UiError> {
    std::expected<Project, UiError> found;
    if (!path.empty()) {
      found = folder_project(host.store(), name, path);
    } else if (!name.empty()) {
      found = find_or_create_project(host.store(), name);
    } else {
      return std::unexpected(ui_refusal("a project needs a name"));
    }
    return go_to(host, found);
  });
}

}  // namespace qiv::ui

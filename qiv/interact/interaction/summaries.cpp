/*
 * Reads sessions and projects from the store and shapes them into the short records that lists and
 * searches show. Session rows are parsed into SessionRecord, filtered, and then summarised with a
 * project name looked up in a map read beforehand; write_json turns a summary into JSON. A failed
 * read or a row that does not parse ends the call with its error text. Participants are the
 * exception: they are an extra, and a list is still given without them.
 */
#include "qiv/interact/interaction/summaries.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "qiv/core/error.hpp"
#include "qiv/core/ids.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/orchestrate/work/participants.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::interact {

namespace {

// Restates a timestamp error as the record layer's WriteError, the error type that write_json
// returns.
std::expected<Json, rec::WriteError> time_text(const Timestamp& t) {
  auto text = timestamp_to_json(t);
  if (!text) return std::unexpected(rec::WriteError{text.error()});
  return std::move(*text);
}

// One row that does not parse fails the whole list, so a caller does not mistake a shortened list
// for a full one.
std::expected<std::vector<SessionRecord>, std::string> sessions_of(store::Store& store, std::string_view project_id) {
  auto listed = store::store_session_list(store, project_id);
  if (!listed) return std::unexpected(listed.error().full_text());
  std::vector<SessionRecord> out;
  for (const auto& value : *listed) {
    auto record = SessionRecord::from_json(value);
    if (!record) return std::unexpected(record.error().message);
    out.push_back(std::move(*record));
  }
  return out;
}

std::expected<std::map<std::string, std::string, std::less<>>, std::string> project_names(store::Store& store) {
  auto all = store::store_project_list(store);
  if (!all) return std::unexpected(all.error().full_text());
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& project : *all) names.emplace(project.id, project.name);
  return names;
}

// An id without a project gives an empty name and not an error, so its session can still be
// listed.
std::string name_in(const std::map<std::string, std::string, std::less<>>& names, std::string_view id) {
  const auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

// Sets the participants of each summary whose chat has some; a project whose
// participant table cannot be read leaves its summaries without.
void attach_participants(store::Store& store, std::vector<SessionSummary>& list) {
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> by_project;
  // Grouping first means one participant read per project, however many chats it has.
  for (const auto& s : list) by_project[s.project].insert(s.id);
  for (const auto& [project, sessions] : by_project) {
    auto found = orchestrate::conversation_participants(store, project, sessions);
    if (!found) {
      log::warn("qiv_interact::sessions", "could not read chat participants", {{"error", found.error().message}});
      continue;
    }
    for (auto& s : list) {
      // found holds the chats of one project, so summaries of the others are passed over. An empty
      // name list is treated like a missing one, which keeps the key out of the JSON.
      if (s.project != project) continue;
      if (const auto it = found->find(s.id); it != found->end() && !it->second.empty()) s.participants = it->second;
    }
  }
}

}  // namespace

ProjectSummary ProjectSummary::of(const Project& project, bool current) {
  return ProjectSummary{project.id, project.name, project.target, current, project.workspace};
}

Json ProjectSummary::write_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["target"] = target;
  out["current"] = current;
  out["workspace"] = rec::write_value(workspace);
  return out;
}

SessionSummary SessionSummary::of(const SessionRecord& session, std::string project_name, bool current) {
  SessionSummary s;
  s.id = session.id;
  s.short_id = id_short8(session.id);
  s.title = session.title;
  s.project = session.project;
  s.project_name = std::move(project_name);
  s.created_at = session.created_at;
  s.updated_at = session.updated_at;
  s.turns = session.turn_count;
  // Cached or otherwise split counts play no part: 900 prompt and 350 completion tokens give 1250.
  s.tokens = session.usage.prompt_tokens + session.usage.completion_tokens;
  s.current = current;
  return s;
}

std::expected<Json, rec::WriteError> SessionSummary::write_json() const {
  Json out = Json::object();
  if (participants) {
    Json names = Json::array();
    for (const auto& name : *participants) names.push_back(name);
    out["participants"] = std::move(names);
  }
  out["id"] = id;
  out["short"] = short_id;
  out["title"] = title;
  out["project"] = project;
  out["project_name"] = project_name;
  out["created_at"] = QIV_TRY(time_text(created_at));
  out["updated_at"] = QIV_TRY(time_text(updated_at));
  out["turns"] = turns;
  out["tokens"] = tokens;
  out["current"] = current;
  return out;
}

std::expected<Json, rec::WriteError> session_summaries_json(const std::vector<SessionSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(QIV_TRY(s.write_json()));
  return out;
}

std::expected<std::vector<ProjectSummary>, std::string> project_summaries(store::Store& store,
                                                                        std::string_view current_id) {
  auto all = store::store_project_list(store);
  if (!all) return std::unexpected(all.error().full_text());
  std::vector<ProjectSummary> out;
  for (const auto& project : *all) {
    if (!project.parent) out.push_back(ProjectSummary::of(project, project.id == current_id));
  }
  return out;
}

std::expected<std::vector<SessionSummary>, std::string> session_list(store::Store& store, std::string_view project_id,
                                                                   std::string_view current_id) {
  const auto names = QIV_TRY(project_names(store));
  auto sessions = QIV_TRY(sessions_of(store, project_id));
  std::vector<SessionSummary> out;
  for (const auto& record : sessions) {
    if (record.background) continue;
    out.push_back(SessionSummary::of(record, name_in(names, record.project), record.id == current_id));
  }
  // Comes after the background sessions are dropped, so participants are asked for just the chats
  // that will be shown.
  attach_participants(store, out);
  return out;
}

// Works in four steps: choose the projects to cover, lower-case the query's words, keep the
// sessions that match, then sort them across projects. Participants are not read here, so they
// stay unset in the results.
std::expected<ConversationSearch, std::string> conversation_search(store::Store& store, std::string_view project_id,
                                                                 std::string_view current_id, std::string_view query) {
  auto current = store::store_project_get(store, project_id);
  if (!current) return std::unexpected(current.error().full_text());
  // The outer result tells whether the read worked, the inner one whether the project exists; both
  // must be tested before the project is used.
  if (!*current) return std::unexpected("no project with id `" + std::string(project_id) + "`");
  auto all = store::store_project_list(store);
  if (!all) return std::unexpected(all.error().full_text());
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& project : *all) names.emplace(project.id, project.name);

  ConversationSearch result;
  result.all_projects = !(*current)->parent.has_value();
  std::vector<std::string> covered;
  if (result.all_projects) {
    for (const auto& project : *all) {
      if (!project.parent) covered.push_back(project.id);
    }
  } else {
    covered.push_back((*current)->id);
  }
  // Words and titles go through the same lower-casing so that they compare alike. A blank query
  // leaves no words, and all_of over nothing is true, so every session that passes the filters is
  // kept.
  std::vector<std::string> words;
  for (const auto word : split_unicode_whitespace(query)) words.push_back(to_lower_full(word));

  std::vector<SessionRecord> kept;
  for (const auto& id : covered) {
    auto sessions = QIV_TRY(sessions_of(store, id));
    for (auto& record : sessions) {
      if (record.work_item || record.execution_scope || record.execution_managed || record.background) continue;
      if (record.turn_count == 0 && record.id != current_id) continue;
      const std::string title = to_lower_full(record.title);
      // A word may sit anywhere in the title, even inside another word, and the order is free:
      // "site build" finds "Rebuild the Site".
      const bool holds = std::all_of(words.begin(), words.end(),
                                     [&](const std::string& w) { return title.find(w) != std::string::npos; });
      if (holds) kept.push_back(std::move(record));
    }
  }
  // Sessions were gathered project by project, so their order has to be made anew across all of
  // them. Equal times keep the order in which they were gathered.
  std::stable_sort(kept.begin(), kept.end(), [](const SessionRecord& a, const SessionRecord& b) {
    return a.updated_at.unix_nanos() > b.updated_at.unix_nanos();
  });
  for (const auto& record : kept) {
    result.found.push_back(SessionSummary::of(record, name_in(names, record.project), record.id == current_id));
  }
  return result;
}

std::string turn_count_text(std::uint32_t turns) {
  return turns == 1 ? std::string("1 turn") : std::to_string(turns) + " turns";
}

std::string relative_time(const Timestamp& at, const Timestamp& now) {
  const std::int64_t nanos = now.unix_nanos() - at.unix_nanos();
  // Division drops the remainder, so a unit is not reached early: 7,199 seconds is "1h ago" and
  // 90,000 is "1d ago". An instant later than now gives a negative or zero count, which the first
  // test below also catches.
  const std::int64_t s = nanos / 1'000'000'000;
  if (s < 60) return "just now";
  if (s < 3'600) return std::to_string(s / 60) + "m ago";
  if (s < 86'400) return std::to_string(s / 3'600) + "h ago";
  return std::to_string(s / 86'400) + "d ago";
}

}  // namespace qiv::interact

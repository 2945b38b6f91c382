// How sessions and projects are listed: the records the session commands
// show and the host hands to the page, and the reads behind them.
//
//   ProjectSummary {id, name, target, current, workspace}: workspace null
//               when the project has none.
//   SessionSummary {participants (only when present), id, short, title,
//               project, project_name, created_at, updated_at, turns, tokens,
//               current}.
//
//   auto listed = QIV_TRY(session_list(store, project.id, session.id));   // newest first
//   auto found = QIV_TRY(conversation_search(store, project.id, session.id, "build"));
//
// Times are RFC 3339 texts; a time that cannot be written fails the record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/store/store.hpp"

namespace qiv::interact {

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string target;
  bool current = false;
  std::optional<std::string> workspace;

  // The project's summary; `current` as the caller says.
  static ProjectSummary of(const Project& project, bool current);
  Json write_json() const;
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

struct SessionSummary {
  std::optional<std::vector<std::string>> participants;
  std::string id;
  std::string short_id;
  std::string title;
  std::string project;
  std::string project_name;
  Timestamp created_at;
  Timestamp updated_at;
  std::uint32_t turns = 0;
  std::uint64_t tokens = 0;
  bool current = false;

  // The session record's summary: `short` its id's first 8 characters,
  // `tokens` its prompt plus completion tokens; no participants.
  static SessionSummary of(const SessionRecord& session, std::string project_name, bool current);
  [[nodiscard]] std::expected<Json, rec::WriteError> write_json() const;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// The list as one JSON array; a summary that cannot be written fails it.
[[nodiscard]] std::expected<Json, rec::WriteError> session_summaries_json(const std::vector<SessionSummary>& list);

// The projects without a parent, newest first, `current` on `current_id`.
[[nodiscard]] std::expected<std::vector<ProjectSummary>, std::string> project_summaries(store::Store& store,
                                                                                      std::string_view current_id);

// The project's sessions as listed: newest first, background sessions left
// out, each with its chat's participants (none when they cannot be read: a
// warning is logged).
[[nodiscard]] std::expected<std::vector<SessionSummary>, std::string> session_list(store::Store& store,
                                                                                 std::string_view project_id,
                                                                                 std::string_view current_id);

struct ConversationSearch {
  std::vector<SessionSummary> found;  // newest first
  bool all_projects = false;          // the search covered every top-level project
};

// The conversations whose title holds every word of `query` in any letter
// case: across every top-level project when the project is one, else in the
// project alone. Sessions of work items, executions and the background are
// left out, as are those without turns but the current one.
[[nodiscard]] std::expected<ConversationSearch, std::string> conversation_search(store::Store& store,
                                                                               std::string_view project_id,
                                                                               std::string_view current_id,
                                                                               std::string_view query);

// "1 turn", "0 turns", "3 turns".
std::string turn_count_text(std::uint32_t turns);

// An instant as seen from `now`: "just now" (under a minute, or later than
// now), "{}m ago", "{}h ago", "{}d ago".
std::string relative_time(const Timestamp& at, const Timestamp& now);

}  // namespace qiv::interact

#include "qiv/ui/host/views.hpp"

#include "qiv/core/error.hpp"
#include "qiv/core/ids.hpp"

namespace qiv::ui {

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

std::expected<Json, rec::WriteError> time_text(const Timestamp& t) {
  auto text = timestamp_to_json(t);
  if (!text) return std::unexpected(rec::WriteError{text.error()});
  return std::move(*text);
}

}  // namespace

Json UiInfo::write_json() const {
  Json suggestions = Json::array();
  for (const auto& [a, b] : welcome.suggestions) suggestions.push_back(Json::array({a, b}));
  Json w = Json::object();
  w["title"] = text_or_null(welcome.title);
  w["subtitle"] = text_or_null(welcome.subtitle);
  w["suggestions"] = std::move(suggestions);

  Json out = Json::object();
  out["accent"] = text_or_null(accent);
  out["theme"] = rec::write_value(theme);
  out["logo"] = text_or_null(logo);
  out["welcome"] = std::move(w);
  out["scripts"] = texts(scripts);
  out["styles"] = texts(styles);
  return out;
}

Json HazardStatus::write_json() const {
  Json out = Json::object();
  out["kind"] = rec::write_value(kind);
  out["app"] = app;
  return out;
}

Json MessageRecoveryReview::write_json() const {
  Json out = Json::object();
  out["app"] = app;
  out["kind"] = rec::write_value(kind);
  out["token"] = token;
  return out;
}

ProjectSummary ProjectSummary::of(const Project& project, bool current) {
  return ProjectSummary{project.id, project.name, project.target, current, project.workspace};
}

Json ProjectSummary::write_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["target"] = target;
  out["current"] = current;
  out["workspace"] = text_or_null(workspace);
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
  s.tokens = session.usage.prompt_tokens + session.usage.completion_tokens;
  s.current = current;
  return s;
}

std::expected<Json, rec::WriteError> SessionSummary::write_json() const {
  Json out = Json::object();
  if (participants) out["participants"] = texts(*participants);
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

std::expected<Json, rec::WriteError> Summary::write_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["tagline"] = text_or_null(tagline);
  out["model"] = model;
  out["project"] = project.write_json();
  out["session"] = QIV_TRY(session.write_json());
  if (work) out["work"] = *work;
  out["grants"] = texts(grants);
  out["detail"] = detail;
  out["execution_mode"] = rec::write_value(execution_mode);
  out["execution_mode_revision"] = execution_mode_revision;
  return out;
}

}  // namespace qiv::ui

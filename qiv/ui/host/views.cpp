/*
 * Writes the page's records as JSON objects, key by key. Optional texts and enums go through the
 * record kit, and lists of texts through one helper. Summary alone can fail, because its session
 * part can; the other writers return plain JSON.
 */
#include "qiv/ui/host/views.hpp"

#include "qiv/core/error.hpp"

namespace qiv::ui {

namespace {

Json texts(const std::vector<std::string>& list) {
  // Begun as an array, so an empty list is written as [].
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

}  // namespace

Json UiInfo::write_json() const {
  Json suggestions = Json::array();
  for (const auto& [a, b] : welcome.suggestions) suggestions.push_back(Json::array({a, b}));
  Json w = Json::object();
  w["title"] = rec::write_value(welcome.title);
  w["subtitle"] = rec::write_value(welcome.subtitle);
  w["suggestions"] = std::move(suggestions);

  Json out = Json::object();
  out["accent"] = rec::write_value(accent);
  out["theme"] = rec::write_value(theme);
  out["logo"] = rec::write_value(logo);
  out["welcome"] = std::move(w);
  out["scripts"] = texts(scripts);
  out["styles"] = texts(styles);
  return out;
}

Json MessageRecoveryReview::write_json() const {
  Json out = Json::object();
  out["app"] = app;
  out["kind"] = rec::write_value(kind);
  out["token"] = token;
  return out;
}

std::expected<Json, rec::WriteError> Summary::write_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["tagline"] = rec::write_value(tagline);
  out["model"] = model;
  out["project"] = project.write_json();
  // A session that cannot be written ends the function here with its error, so no partly filled
  // summary gets out.
  out["session"] = QIV_TRY(session.write_json());
  // An absent work leaves its key out, whereas the tagline key is written either way.
  if (work) out["work"] = *work;
  out["grants"] = texts(grants);
  out["detail"] = detail;
  out["execution_mode"] = rec::write_value(execution_mode);
  out["execution_mode_revision"] = execution_mode_revision;
  return out;
}

}  // namespace qiv::ui

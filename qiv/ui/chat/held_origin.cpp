/*
 * Turns a pair of origin and origin project into one local project, and tells which local projects
 * came about that way. The lookup goes from the mapping record to the project it names; when
 * either is gone, a project is created under a free name and the record is written over the same
 * key. All state lives in the store, so nothing is cached between calls. The name is checked
 * before the first write, so a refused name leaves the store as it was.
 */
#include "qiv/ui/chat/held_origin.hpp"

#include <algorithm>

#include "qiv/core/text.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/bounded_text.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"

namespace qiv::ui {

// Subprojects don't count as taken. The loop ends because the list is finite and each number gives
// a different candidate, even when the name is cut.
std::string unique_project_name(std::string_view name, const std::vector<Project>& projects) {
  const auto taken = [&](std::string_view candidate) {
    return std::ranges::any_of(projects, [&](const Project& p) { return !p.parent && p.name == candidate; });
  };
  if (!taken(name)) return std::string(name);
  for (std::uint64_t n = 2;; ++n) {
    // The number must not carry a name at its limit past it: the name gives
    // way, cut between characters.
    const std::string suffix = " " + std::to_string(n);
    // With a limit of 80, " 2" leaves room for 78 characters and " 10" for 77. The min keeps this
    // unsigned subtraction from wrapping below zero.
    const std::size_t room = orchestrate::kProjectNameChars - std::min(suffix.size(), orchestrate::kProjectNameChars);
    std::string candidate = std::string(first_chars(name, room)) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

std::expected<Project, UiError> create_project(store::Store& store, std::string name, std::string target) {
  Project project = Project::make(std::move(name), std::move(target));
  if (auto put = store::store_project_put(store, project); !put) return std::unexpected(ui_error_message(std::move(put).error()));
  return project;
}

std::expected<Project, UiError> held_origin_project(store::Store& store, std::string_view origin,
                                                    std::string_view origin_project, std::string_view name) {
  if (origin.empty() || origin_project.empty()) {
    return std::unexpected(ui_refusal("a chat placed here names where it comes from"));
  }
  // Only the origin is checked: with no colon in it, the first colon of the key marks where it
  // ends, so the origin project may hold colons itself.
  if (origin.find(':') != std::string_view::npos) {
    return std::unexpected(ui_refusal("the origin `" + std::string(origin) + "` holds \":\""));
  }
  const std::string key = std::string(origin) + ":" + std::string(origin_project);

  auto record = store::store_record_get(store, kHeldOriginKind, key);
  if (!record) return std::unexpected(ui_error_message(std::move(record).error()));
  // A record that is absent, no object, or without a string `project` is treated as no mapping and
  // falls through to creation.
  if (*record && (*record)->is_object()) {
    const auto project_id = (*record)->find("project");
    if (project_id != (*record)->end() && project_id->is_string()) {
      auto project = store::store_project_get(store, project_id->get<std::string>());
      if (!project) return std::unexpected(ui_error_message(std::move(project).error()));
      // A mapping that still leads to a project wins, and `name` is then not looked at.
      if (*project) return std::move(**project);
    }
  }

  auto projects = store::store_project_list(store);
  if (!projects) return std::unexpected(ui_error_message(std::move(projects).error()));
  // The name comes from the other computer: it is bounded here as a name
  // the person gives is, since it is shown and listed here the same way.
  std::string_view wanted = trim_unicode_whitespace(name);
  // The bounds are checked before the blank default, on the trimmed text that would be stored.
  if (auto problem = orchestrate::project_name_problem(wanted)) return std::unexpected(ui_refusal(std::move(*problem)));
  if (wanted.empty()) wanted = "project";
  auto made = create_project(store, unique_project_name(wanted, *projects), "");
  if (!made) return made;

  Json value = Json::object();
  value["project"] = made->id;
  value["origin"] = std::string(origin);
  value["origin_project"] = std::string(origin_project);
  // Written after the project, since the value needs its id; a stale record under this key is
  // replaced.
  if (auto put = store::store_record_put(store, kHeldOriginKind, key, origin, value); !put) {
    return std::unexpected(ui_error_message(std::move(put).error()));
  }
  return made;
}

// Goes by the mapping records alone and reads through the whole list; malformed records count as
// no match.
std::expected<bool, UiError> held_origin_placed(store::Store& store, std::string_view project) {
  auto records = store::store_record_list(store, kHeldOriginKind);
  if (!records) return std::unexpected(ui_error_message(std::move(records).error()));
  return std::ranges::any_of(*records, [&](const Json& record) {
    const auto it = record.is_object() ? record.find("project") : record.end();
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == project;
  });
}

bool claims_another_origin(const Json& params, std::string_view origin) {
  if (!params.is_object() || origin.empty()) return false;
  const auto it = params.find("_origin");
  return it != params.end() && it->is_string() && it->get_ref<const std::string&>() != origin;
}

}  // namespace qiv::ui

/*
 * Answers the page's operations on skills and skill packages by handing them to the runtime's
 * skill home and turning the results into JSON. run_skill_arm picks the operation by its kind, and
 * refuses them all when the app has no skill home. An error from the runtime goes back to the
 * caller as it came.
 */
#include "qiv/ui/resources/skill_arms.hpp"

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/record.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/skills/packages/skill_home.hpp"
#include "qiv/ui/error.hpp"
#include "qiv/ui/resources/services.hpp"

namespace qiv::ui {

namespace {

using K = ResourceOperationKind;
namespace skills = runtime::skills;

// Tells only that the field is there, not what it holds; an input that is no object has no fields.
bool has(const Json& input, std::string_view key) { return input.is_object() && input.contains(std::string(key)); }

// The words the page knows differ from the enum's: shared is "store" and built_in is "builtin".
std::string_view scope_of(skills::SkillSource source) {
  switch (source) {
    case skills::SkillSource::project: return "project";
    case skills::SkillSource::shared: return "store";
    case skills::SkillSource::built_in: return "builtin";
  }
  return "project";
}

Json skill_views(const skills::SkillHome& home, std::string_view project) {
  Json out = Json::array();
  for (const auto& row : skills::skill_rows_for_project(home, project)) {
    Json view = Json::object({{"name", row.name},
                              {"description", row.description},
                              {"scope", std::string(scope_of(row.source))},
                              {"chat", row.active}});
    // Left out, not null, for a skill that comes from no package.
    if (row.package) view["package"] = *row.package;
    out.push_back(std::move(view));
  }
  return out;
}

// One operation with three forms, tried in order: `source` reads a package that is offered for
// import, `id` gets an installed one, and neither lists the shelf. When both fields are sent,
// `source` wins.
CallResult packages(const skills::SkillHome& home, const Json& input) {
  if (has(input, "source")) {
    auto package = skills::skill_package_parse_import(json_text_or_empty(input, "source"));
    if (!package) return std::unexpected(std::move(package).error());
    auto digest = skills::package_digest(*package);
    if (!digest) return std::unexpected(std::move(digest).error());
    // The digest goes out with the package; skill_package_install takes a `digest` field as well.
    return Json::object({{"digest", *digest}, {"package", rec::write_value(*package)}});
  }
  if (has(input, "id")) {
    // Only this form reads the store, so an engine without one refuses here while the other two do
    // not ask for it.
    const auto& store = home.engine->store();
    if (!store) return std::unexpected("this app has no skill packages");
    auto package = skills::skill_package_installed_get(*store, json_text_or_empty(input, "id"));
    if (!package) return std::unexpected(std::move(package).error());
    return rec::write_value(*package);
  }
  auto views = skills::skill_package_views(home.shelf());
  if (!views) return std::unexpected(std::move(views).error());
  Json out = Json::array();
  for (const auto& view : *views) out.push_back(rec::write_value(view));
  return out;
}

}  // namespace

CallResult run_skill_arm(const ArmContext& arm, const ResourceContext& cx) {
  // A copy of the shared pointer, so the skill home stays alive until the call ends.
  const auto home = arm.services.skills;
  if (!home) return std::unexpected("this app has no skill packages");
  switch (cx.kind) {
    case K::skills:
      return skill_views(*home, cx.project_id);
    case K::skill_packages:
      return packages(*home, cx.input);
    case K::skill_package_install: {
      // What a package holds, agents here follow; taking one away stays
      // open to every caller.
      if (cx.caller != ResourceCaller::person) return std::unexpected(ui_persons_own(kSkillPackagesInstalled));
      skills::InstallRequest request{.source = std::nullopt, .id = json_text_or_empty(cx.input, "id"),
                                     .digest = json_text_or_empty(cx.input, "digest")};
      // Set only when the field was sent, so that an empty source stays distinct from no source at
      // all.
      if (has(cx.input, "source")) request.source = json_text_or_empty(cx.input, "source");
      auto view = skills::skill_install_step(home, cx.project_id, std::move(request), arm.stop);
      if (!view) return std::unexpected(std::move(view).error());
      return rec::write_value(*view);
    }
    case K::skill_package_remove: {
      auto removed = skills::skill_remove_step(home, json_text_or_empty(cx.input, "id"), arm.stop);
      if (!removed) return std::unexpected(std::move(removed).error());
      return Json::object();
    }
    default:
      break;
  }
  // Reached by a kind that belongs to another arm; the caller gets an error that names the
  // operation.
  return std::unexpected("operation " + operation_display_name(cx.kind) + " is not a skill operation");
}

}  // namespace qiv::ui

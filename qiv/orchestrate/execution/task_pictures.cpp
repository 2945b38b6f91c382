/*
 * Admits a task's pictures in stages, from sender rule to folder lookup to reading, so a refused
 * request touches neither the store nor the disk.
 */
#include "qiv/orchestrate/execution/task_pictures.hpp"

#include <string>

#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {

std::expected<std::filesystem::path, OrchError> scope_folder(store::Store& store, std::string_view scope) {
  auto project = QIV_TRY(orch_store(store::store_project_get(store, scope)));
  // Climbs one level only: if the parent is not found or has no workspace either, the check below
  // fails, even when a grandparent has one.
  if (project && !project->workspace && project->parent) {
    project = QIV_TRY(orch_store(store::store_project_get(store, *project->parent)));
  }
  if (!project || !project->workspace) {
    return std::unexpected(orch_runtime_error("the project `" + std::string(scope) + "` has no working folder"));
  }
  return std::filesystem::path(*project->workspace);
}

std::expected<std::vector<TaskImage>, OrchError> task_images_check(store::Store& store, const TaskSpec& spec,
                                                                   bool from_outside, std::string_view scope) {
  // Comes before the sender rule, so replies and scheduled tasks without pictures pass, even where
  // the scope has no folder.
  if (spec.images.empty()) return std::vector<TaskImage>{};
  if (!from_outside || !spec.person || spec.reply || spec.group_turn || spec.report_to || spec.work) {
    return std::unexpected(orch_refusal(std::string(kPicturesFromPersonError)));
  }
  auto folder = QIV_TRY(scope_folder(store, scope));
  return read_task_pictures(folder, spec.images);
}

}  // namespace qiv::orchestrate

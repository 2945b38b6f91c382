// The pictures a new task or admitted message carries: allowed only with a
// message the person sends, read once from the working folder of the scope
// they go to.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/store/store.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kPicturesFromPersonError = "pictures go only with a message the person sends";

// The working folder of a scope (a project id): its workspace, else the
// workspace of the project it belongs to; a runtime error when it has none.
[[nodiscard]] std::expected<std::filesystem::path, OrchError> scope_folder(store::Store& store,
                                                                           std::string_view scope);

// None for a spec without pictures. Otherwise the request must come from
// outside (`from_person_message`: an external origin, no schedule) with
// `person` set and no reply, group turn, report_to or work, else "pictures
// go only with a message the person sends"; then the pictures are read in
// the scope's folder (read_task_pictures).
[[nodiscard]] std::expected<std::vector<TaskImage>, OrchError> task_images_check(store::Store& store,
                                                                                const TaskSpec& spec,
                                                                                bool from_outside,
                                                                                std::string_view scope);

}  // namespace qiv::orchestrate

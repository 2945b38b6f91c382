/*
 * Carries out small steps around a chat turn by passing the work to the store, the runtime's
 * workspace lookup or the chat session. The functions share no state. Errors go back to the
 * caller, except in the search for a folder's project, where a failed lookup only rules that
 * project out.
 */
#include "qiv/ui/turns/turn_helpers.hpp"

#include "qiv/os/paths.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/session_txns.hpp"

namespace qiv::ui {

std::expected<bool, RuntimeError> keep_steered_text(store::Store& store, std::string_view project,
                                                   std::string_view session, std::optional<std::uint32_t> current_index,
                                                   std::string_view text) {
  // Without a current index there is no turn to add to: this is an ordinary false, not an error,
  // and the store is not touched.
  if (!current_index) return false;
  return store::store_session_turn_steer(store, project, session, *current_index, text);
}

std::expected<ProjectFolder, RuntimeError> chat_project_folder(const ChatSession& session) {
  auto folder = runtime::project_workspace(*session.store(), session.project().id);
  if (!folder) return std::unexpected(std::move(folder).error());
  // `own` comes from the project's record, not from the resolved path, so a project without a
  // recorded workspace gets a path with `own` false.
  return ProjectFolder{std::move(*folder), session.project().workspace.has_value()};
}

std::optional<Project> project_for_folder(const std::vector<Project>& projects, store::Store& store,
                                          const std::filesystem::path& folder) {
  for (const auto& project : projects) {
    auto resolved = runtime::project_workspace(store, project.id);
    if (resolved && os::same_path(*resolved, folder)) return project;
  }
  return std::nullopt;
}

void keep_turn_focus(ChatSession& session, std::optional<Focus> pending) {
  if (pending && !focus_context_is_empty(*pending)) {
    session.set_focus(std::move(pending));
  } else {
    session.set_focus(std::nullopt);
  }
}

}  // namespace qiv::ui

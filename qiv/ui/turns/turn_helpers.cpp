#include "qiv/ui/turns/turn_helpers.hpp"

#include "qiv/core/records/turn.hpp"
#include "qiv/os/paths.hpp"
#include "qiv/runtime/engine/workspace.hpp"
#include "qiv/store/conversations.hpp"

namespace qiv::ui {

std::expected<bool, store::StoreError> keep_steered_text(store::Store& store, std::string_view session,
                                                         std::optional<std::uint32_t> current_index,
                                                         std::string_view text) {
  auto latest = store::store_session_turns_recent(store, session, 1);
  if (!latest) return std::unexpected(std::move(latest).error());
  if (latest->empty() || !current_index) return false;
  // Only a turn read as stored is written back: a placeholder for a record
  // that does not read would carry this process's id and replace the record.
  auto turn = Turn::from_json(latest->back());
  if (!turn || turn->index != *current_index || !turn->pid) return false;
  turn->steered.emplace_back(text);
  auto value = turn->write_json();
  if (!value) return std::unexpected(store::json_error(value.error().message));
  if (auto put = store::store_session_turn_put(store, session, turn->index, *value); !put) {
    return std::unexpected(std::move(put).error());
  }
  return true;
}

std::expected<ProjectFolder, RuntimeError> chat_project_folder(const ChatSession& session) {
  auto folder = runtime::project_workspace(*session.store(), session.project().id);
  if (!folder) return std::unexpected(std::move(folder).error());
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

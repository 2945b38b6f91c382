// Small operations of a chat turn: the message the person sends while it
// runs, the chat's focus and its project folder. The turn's handles are
// interact::TurnControl; the turn itself is the chat session's
// (ChatSession::run_turn).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/clock.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/interact/turn/turn_control.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/store.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/records.hpp"

namespace qiv::ui {

// Keeps a message the person sent while the turn ran in the latest stored
// turn of the conversation `session` (of `project`), when that is the
// running turn at `current_index` and this process started it
// (store_session_turn_steer): true when it was written back; anything else
// stored is left as it is.
[[nodiscard]] std::expected<bool, RuntimeError> keep_steered_text(store::Store& store, std::string_view project,
                                                                  std::string_view session,
                                                                  std::optional<std::uint32_t> current_index,
                                                                  std::string_view text);

// The working folder of the chat's project, and whether the project records
// that folder itself (not inherited from a parent, not the default one).
struct ProjectFolder {
  std::filesystem::path path;
  bool own = false;
};
[[nodiscard]] std::expected<ProjectFolder, RuntimeError> chat_project_folder(const ChatSession& session);

// The first of the projects (in the order given: the store's, newest first)
// whose working folder is `folder`, compared component by component;
// projects whose folder cannot be resolved are skipped.
std::optional<Project> project_for_folder(const std::vector<Project>& projects, store::Store& store,
                                          const std::filesystem::path& folder);

// Hands the focus the page set to the session: one that shows something
// replaces the session's focus, an empty one or none clears it.
void keep_turn_focus(ChatSession& session, std::optional<Focus> pending);

}  // namespace qiv::ui

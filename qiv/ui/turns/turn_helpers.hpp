// Small operations of a chat turn: the message the person sends while it
// runs, the chat's focus, and the interaction engine's side of a turn as the
// host sees it. The turn's handles are interact::TurnControl.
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
#include "qiv/ui/turns/records.hpp"

namespace qiv::ui {

// Keeps a message the person sent while the turn ran in the session's
// latest stored turn, when that turn is the running one (its index is
// `current_index` and it carries a pid): true when it was written back. A
// stored turn that does not read is left as it is.
[[nodiscard]] std::expected<bool, store::StoreError> keep_steered_text(store::Store& store, std::string_view session,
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

// A message as the turn receives it.
struct TurnMessage {
  std::vector<std::string> image_names;
  std::vector<TurnPicture> pictures;
  bool ask = true;
};

using TurnEventSink = std::function<void(const runtime::HarnessEvent&)>;

// The interaction engine's side of a chat turn, implemented by a chat's
// session (ChatSession) that can run turns. Called by whoever holds the
// chat's session lock.
class TurnSession {
 public:
  virtual ~TurnSession() = default;

  // Handles the turn's input: routing, the agent's model and tool calls.
  // Blocking; records each harness event in the control's live record
  // (TurnControl::note_event) and then reports it to `sink`, in order, on
  // the calling thread; stops early when the control's scope is cancelled.
  // Sets the control's `stored` as soon as the turn's record is stored or
  // could not be (the sender of the message waits for it).
  virtual ChatTurnOutcome handle_input(std::string_view input, const TurnMessage& message, std::string_view session,
                                       interact::TurnControl& control, const TurnEventSink& sink) = 0;

  // The live view of the running turn takes the event.
  virtual void note_event(const runtime::HarnessEvent& event) = 0;
  // The last context report of the turn's own requests.
  virtual void set_last_request(const runtime::ContextReport& report) = 0;
  // Replaces the focus the next requests carry; none clears it.
  virtual void set_focus(std::optional<Focus> focus) = 0;
  // The running turn's index, when it has one.
  virtual std::optional<std::uint32_t> current_turn_index() const = 0;
  // Remembers a steering message kept in the stored turn.
  virtual void keep_steered(std::string text) = 0;
};

// Hands the chat's pending focus to the session: one that shows something
// replaces the session's focus, an empty one or none clears it.
void keep_turn_focus(TurnSession& session, std::optional<Focus> pending);

}  // namespace qiv::ui

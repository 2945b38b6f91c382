// One open chat: the state that calls, turn tasks and watchers share.
//
// Three locks, never nested the other way round (a host table lock may be
// held while a chat's view lock is taken, not the reverse):
//   - the session lock (a CancellableMutex): the chat's ChatSession, held
//     across waits by calls that change the chat;
//   - the turn lock: the running turn, if any (set and cleared by the
//     chat-turn code);
//   - the view lock: the ChatView the host shows without the session lock.
// A project-bound cache, under its own lock, is emptied when the chat's
// project changes.
//
//   auto chat = std::make_shared<ChatHandle>(std::move(session));
//   if (auto s = chat->lock_session(stop)) { ... s->session() ...; chat->refresh_view(s->session()); }
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/views.hpp"

namespace qiv::interact {
class TurnControl;
}

namespace qiv::ui {

// The chat as the host shows it, copied out of its session.
struct ChatView {
  std::string session;
  std::string title;
  std::string project;
  Json summary;  // the Summary's JSON form, null when it cannot be written
  std::shared_ptr<orchestrate::Orchestrator> orchestrator;
};

// The turn that runs in a chat.
struct RunningTurn {
  std::string input;  // the message that started it
  std::shared_ptr<runtime::harness::SteerQueue> steer;
  std::shared_ptr<runtime::CancelScope> cancel;
  // The turn's handles (its scope and queue are the two above) and the
  // flag whoever publishes the turn's final event sets first.
  std::shared_ptr<interact::TurnControl> control{};
  std::shared_ptr<std::atomic<bool>> finished{};
};

// The workspace summary of a session (model label: the first client's label,
// or both joined by " · " when the two are different clients).
Summary summary_of(const ChatSession& session);

class ChatHandle {
 public:
  // Holds the chat's session while alive.
  class SessionLock {
   public:
    ChatSession& session() const { return *session_; }

   private:
    friend class ChatHandle;
    SessionLock(CancellableMutex::Guard guard, ChatSession* session) : guard_(std::move(guard)), session_(session) {}
    CancellableMutex::Guard guard_;
    ChatSession* session_;
  };

  explicit ChatHandle(std::unique_ptr<ChatSession> session);
  ChatHandle(const ChatHandle&) = delete;
  ChatHandle& operator=(const ChatHandle&) = delete;

  // Waits for the session lock; none when stopped first.
  [[nodiscard]] std::optional<SessionLock> lock_session(std::stop_token stop);
  // The session lock if it is free now (nobody holds it or waits for it);
  // none otherwise.
  [[nodiscard]] std::optional<SessionLock> try_lock_session();

  bool is_turn_running() const;
  // The running turn is set when a turn begins and cleared when it ends.
  void set_running_turn(std::optional<RunningTurn> turn);
  // Fills the empty slot with the turn; false (nothing changed) when a turn
  // already runs.
  bool try_start_turn(RunningTurn turn);
  // Queues a remark on the running turn's steering queue, under the turn
  // lock; false when no turn runs. A turn's queue gets nothing once its slot
  // is emptied, so what it holds then is all the turn left untaken.
  bool steer(std::string text);
  // Empties the slot when it still holds the turn of that final-publication
  // flag; false when it holds another or none.
  bool end_turn(const std::shared_ptr<std::atomic<bool>>& finished);
  // A copy of the running turn, none when no turn runs.
  std::optional<RunningTurn> running_turn() const;
  // A copy of the running turn's input, none when no turn runs.
  std::optional<std::string> running_input() const;

  std::string session_id() const;
  ChatView view() const;
  // Rebuilds the view from the session; the caller holds the session lock.
  void refresh_view(const ChatSession& session);
  // {session, title, project, input} while a turn runs.
  std::optional<Json> running_view() const;

  // The focus the page set last: every turn of the chat takes it until the
  // page clears it.
  Guarded<std::optional<Focus>>& page_focus() { return page_focus_; }

 private:
  // The view and the summary its JSON was written from: a refresh that
  // finds the same summary keeps that JSON rather than writing it again.
  struct ViewState {
    ChatView view;
    Summary written;
  };
  static ViewState make_view(const ChatSession& session);

  CancellableMutex session_mutex_;
  std::unique_ptr<ChatSession> session_;
  mutable Guarded<std::optional<RunningTurn>> turn_{"chat turn"};
  mutable Guarded<ViewState> view_{"chat view"};
  Guarded<std::optional<Focus>> page_focus_{"chat page focus"};
};

}  // namespace qiv::ui

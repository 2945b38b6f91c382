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

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "qiv/core/json.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"
#include "qiv/ui/host/engine.hpp"
#include "qiv/ui/host/views.hpp"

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

  bool is_turn_running() const;
  // The running turn is set when a turn begins and cleared when it ends.
  void set_running_turn(std::optional<RunningTurn> turn);
  // Runs fn(RunningTurn&) under the turn lock when a turn runs; false
  // otherwise. fn must not wait.
  template <typename F>
  bool with_running_turn(F&& fn) {
    auto turn = turn_.lock();
    if (!turn->has_value()) return false;
    std::forward<F>(fn)(**turn);
    return true;
  }
  // A copy of the running turn's input, none when no turn runs.
  std::optional<std::string> running_input() const;

  std::string session_id() const;
  ChatView view() const;
  // Rebuilds the view from the session; the caller holds the session lock.
  void refresh_view(const ChatSession& session);
  // {session, title, project, input} while a turn runs.
  std::optional<Json> running_view() const;

  void clear_project_cache();
  Guarded<std::optional<Json>>& project_cache() { return project_cache_; }

 private:
  static ChatView make_view(const ChatSession& session);

  CancellableMutex session_mutex_;
  std::unique_ptr<ChatSession> session_;
  mutable Guarded<std::optional<RunningTurn>> turn_{"chat turn"};
  mutable Guarded<ChatView> view_{"chat view"};
  Guarded<std::optional<Json>> project_cache_{"chat project cache"};
};

}  // namespace qiv::ui

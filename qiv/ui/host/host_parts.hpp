// The parts the host keeps for its calls: its chats, the chats other
// runtimes hold that it shows, its pending approvals and its task set. Each is owned by the Host, lives as long as it and is
// reached through the call context (qiv/ui/host/call_context.hpp).
//
//   auto chat = call.chats.resolve(session);          // open here, or none
//   call.approvals.with([&](auto& table) { ... });    // under the table's lock
//   call.tasks.spawn("webhook check", body);          // false once the host closes
//   call.tasks.spawn_holding_owner("qiv-group-run", [call](std::stop_token) { ... });
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/ui/error.hpp"

namespace qiv::ui {

class ChatHandle;          // qiv/ui/host/chat_handle.hpp
struct ChatOpening;        // qiv/ui/host/engine.hpp
struct CurrentChatView;    // qiv/ui/host/current_view.hpp

// Where the person's answer to one pending approval goes. The first give()
// counts: a decision, or none when the approval is closed without one; it
// also wakes whoever waits on `woken`.
class ApprovalDecisionSlot {
 public:
  bool give(std::optional<runtime::ApprovalDecision> decision) {
    const bool first = value_.set(decision);
    woken_.request_stop();
    return first;
  }
  std::optional<std::optional<runtime::ApprovalDecision>> given() const { return value_.try_get(); }
  std::stop_token woken() const { return woken_.get_token(); }

 private:
  OneShot<std::optional<runtime::ApprovalDecision>> value_;
  std::stop_source woken_;
};

struct PendingApproval {
  Json view;  // request, line, title, choices, session, chat, project, asked_ms
  std::shared_ptr<ApprovalDecisionSlot> decision;
};

// The approvals waiting for the person, by their request number.
class HostApprovals {
 public:
  void add(std::uint64_t id, PendingApproval approval);
  // Runs fn on the table under its lock; fn must neither wait nor publish.
  template <typename F>
  decltype(auto) with(F&& fn) {
    auto table = table_.lock();
    return std::forward<F>(fn)(*table);
  }
  // The pending approvals as items {id, request, line, title, choices,
  // session, chat, project}, in id order.
  std::vector<Json> items() const;
  void clear();

 private:
  mutable Guarded<std::map<std::uint64_t, PendingApproval>> table_{"pending approvals"};
};

// The host's tracked tasks. A task started on one of them and the host's
// end on one of its own tasks are told apart: a thread cannot wait for
// itself, so there the tasks are stopped and another thread waits for them.
class HostTasks {
 public:
  // Starts a tracked task; false once closing has begun.
  bool spawn(std::string name, ThreadBody body);
  // The object whose parts the tasks of spawn_holding_owner use: the host,
  // set once as it opens, before any task starts.
  void set_owner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }
  // Starts a tracked task that holds the owner for its whole run, so that
  // the parts a call's context reaches outlive it; the body does not run
  // once the owner is gone. The owner's last reference may go on the task:
  // its end then stops the tasks there and leaves the joining to another
  // thread, as stop_and_join says. False once closing has begun.
  bool spawn_holding_owner(std::string name, ThreadBody body);
  // Marks the set closed; false when it already was.
  bool begin_close() { return !closed_.exchange(true); }
  // Stops and joins every task; on one of them, stops them and leaves the
  // joining to a process-wide thread that the program's end waits for.
  void stop_and_join();

 private:
  const std::shared_ptr<ThreadSet> set_ = std::make_shared<ThreadSet>();
  std::atomic<bool> closed_{false};
  std::weak_ptr<const void> owner_;
};

// The chats open here: the current chat, the open chats (working in the
// background), the kept chats (by session), the current chat's snapshot, and
// the lookup's own state for stored chats opened on demand.
class HostChats {
 public:
  // Builds a new chat's handle and tells whoever follows new chats; the
  // engine's error when its session cannot be built.
  using Opener = std::function<std::expected<std::shared_ptr<ChatHandle>, UiError>(const ChatOpening&)>;

  HostChats(std::shared_ptr<ChatHandle> first, Opener opener);

  // Opens another chat (the caller decides where to keep it).
  [[nodiscard]] std::expected<std::shared_ptr<ChatHandle>, UiError> open(const ChatOpening& opening) const;

  std::shared_ptr<ChatHandle> current() const;
  void set_current(std::shared_ptr<ChatHandle> chat);
  // The chat of that session among the current, open and kept ones.
  std::shared_ptr<ChatHandle> resolve(std::string_view session) const;
  void add_open(std::shared_ptr<ChatHandle> chat);
  void keep(std::string session, std::shared_ptr<ChatHandle> chat);
  // Removes the chat from the open chats, then from the kept chats.
  void forget(const ChatHandle& chat);
  std::vector<std::shared_ptr<ChatHandle>> open_list() const;
  std::vector<std::shared_ptr<ChatHandle>> kept_list() const;
  // Drops the open and kept chats; the current chat stays, since calls
  // still running may read it.
  void clear();

  // The current chat's snapshot; null before the first refresh. While the
  // opening's first is being made (expect_first_view), waits for it.
  std::shared_ptr<const CurrentChatView> view() const;
  // Puts a snapshot in place, answering the one it replaced.
  std::shared_ptr<const CurrentChatView> swap_view(std::shared_ptr<const CurrentChatView> fresh);
  // The opening's first snapshot is on its way: view() waits for it.
  void expect_first_view();
  // Returns once the opening's first snapshot is in place (or was given up).
  void wait_for_first_view() const;
  // Puts the opening's first snapshot in place unless a refresh has put
  // one already (of a chat the person moved to meanwhile), and lets view()
  // go on; null: none was made.
  void place_first_view(std::shared_ptr<const CurrentChatView> fresh);

  // The lookup's own state: openings of stored chats run one at a time,
  // and a chat opened for calls alone is shared by them while any holds it,
  // so one session never has two handles.
  struct StoredOpenings {
    CancellableMutex lock;
    Guarded<std::map<std::string, std::weak_ptr<ChatHandle>, std::less<>>> transient{"transient chats"};
    // Test hook: runs when a lookup found nothing open, before it waits for
    // its turn to open.
    std::function<void()> before_open;
  };
  StoredOpenings& stored_openings() { return stored_openings_; }

 private:
  const Opener opener_;
  mutable Guarded<std::shared_ptr<ChatHandle>> current_{"current chat"};
  mutable Guarded<std::vector<std::shared_ptr<ChatHandle>>> open_{"open chats"};
  mutable Guarded<std::map<std::string, std::shared_ptr<ChatHandle>, std::less<>>> kept_{"chats by session"};
  mutable Guarded<std::shared_ptr<const CurrentChatView>> view_{"current chat view"};
  // No first snapshot is awaited any more: view() goes on.
  void first_view_done();

  mutable std::mutex first_view_mutex_;
  mutable std::condition_variable first_view_made_;
  bool first_view_pending_ = false;
  StoredOpenings stored_openings_;
};

// A held chat's live state: what its holding runtime last said of it and
// how many changed files of its project wait there. Kept in memory only.
struct HeldChatMirror {
  Json summary;  // null until answered
  std::optional<std::string> running;
  std::vector<Json> live;
  Json approvals = Json::array();  // local approval items, in arrival order
  std::uint64_t changes = 0;       // set only by the copy layer's count
};
using HeldChatTable = std::map<std::string, HeldChatMirror>;

// The chats other runtimes hold that this host shows: the one the page
// shows as current, their live states and the locks of their record
// writers.
class HostHeldChats {
 public:
  // The session id of the held chat the page shows as current, if any.
  std::optional<std::string> current() const { return *current_.lock(); }
  void set_current(std::optional<std::string> session) { *current_.lock() = std::move(session); }
  // Clears the marker, answering what it held.
  std::optional<std::string> take_current() { return std::exchange(*current_.lock(), {}); }
  // What the runtime holding a chat last answered of it (none before its
  // first answer); an answer replaces all but the copy layer's count.
  std::optional<HeldChatMirror> mirror(const std::string& session) const;
  void set_mirror(const std::string& session, HeldChatMirror entry);
  // The input of a turn running in a held chat (none: no turn runs there).
  void set_turn(std::string session, std::optional<std::string> input);
  // Runs fn on the live states under their one lock; fn must neither wait
  // on another runtime nor publish.
  template <typename F>
  decltype(auto) with(F&& fn) const {
    auto table = mirror_.lock();
    return std::forward<F>(fn)(*table);
  }
  // The lock of one held chat's record writers (a chat read, a rename, a
  // model change, the relay): each holds it for its store steps alone,
  // re-reads the record and changes only its own fields.
  std::shared_ptr<std::mutex> writer(const std::string& session) const;

 private:
  mutable Guarded<std::optional<std::string>> current_{"current held chat"};
  mutable Guarded<HeldChatTable> mirror_{"held-chat mirror"};
  mutable Guarded<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> writers_{"held-chat writers"};
};

}  // namespace qiv::ui

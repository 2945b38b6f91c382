// Cancel scopes: how running work (a turn, a task, a chat's request, one
// action call) is stopped from elsewhere, and where its holders register the
// clean-up that must run exactly once when the work ends.
//
// Scopes form a tree. cancel() marks a scope and, depth first, every scope
// below it; the mark is final. Each scope carries a std::stop_source that is
// stopped at its cancellation, so any wait that takes a std::stop_token can
// be tied to a scope (stop_token()), or to several with LinkedStop:
//
//   auto turn = CancelScope::make();
//   auto call = turn->child();                     // cancelled with the turn
//   LinkedStop either({turn->stop_token(), task->stop_token(), stop});
//
// Lifecycle hooks: a holder binds a LifecycleHook under an identity (1 to 256
// bytes). Binding runs the hook's init action at once (on the binding
// thread). finish() runs, for every bound hook in byte order of identities,
// the cancel action when the scope is cancelled at that moment, else the
// finish action; each action runs at most once per hook, so a later finish()
// only runs what is still owed (the cancel actions of hooks that had only
// finished before the scope was cancelled, or hooks bound since). A cancelled
// scope's finish() then cancels and finishes its children. A hook action that
// fails or throws cancels the scope and ends the pass with its failure; the
// hooks after it run in a later pass. After a pass the scope has ended: new
// bindings are refused as not bound.
//
// Every operation may be called from any thread. finish() is a blocking
// call. Hook actions run under the scope's hook lock, so the hooks
// of one scope never overlap one another or a while_live() callable; an
// action must not call finish(), bind() or while_live() on its own scope.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "qiv/core/error.hpp"
#include "qiv/runtime/limits.hpp"

namespace qiv::runtime {

enum class LifecycleErrorKind {
  InvalidIdentity,  // "Invalid lifecycle identity"
  AlreadyBound,     // "Lifecycle identity is already bound"
  Ended,            // "Turn lifecycle has ended"
  InitFailed,       // the init action's own text
  InitPanicked,     // "Lifecycle initialization panicked"
  HookFailed,       // the cancel or finish action's own text
  HookPanicked,     // "Turn lifecycle panicked"
};
using LifecycleError = qiv::Error<LifecycleErrorKind>;

// One step of a hook: success, or a failure text. Throwing counts as a crash.
using LifecycleAction = std::function<std::expected<void, std::string>()>;

// The clean-up of one holder. An empty action counts as succeeding at once.
// Shared by the code that made it and the scopes it is bound to.
class LifecycleHook {
 public:
  LifecycleHook(std::string identity, LifecycleAction on_cancel, LifecycleAction on_finish,
                LifecycleAction on_init = {})
      : identity_(std::move(identity)),
        on_init_(std::move(on_init)),
        on_cancel_(std::move(on_cancel)),
        on_finish_(std::move(on_finish)) {}

  const std::string& identity() const { return identity_; }

 private:
  friend class CancelScope;
  std::string identity_;
  LifecycleAction on_init_;
  LifecycleAction on_cancel_;
  LifecycleAction on_finish_;
};

class CancelScope {
 public:

  enum class Bind { bound, not_bound };

  // Use make() or child(); scopes live behind shared pointers.
  struct Passkey {
   private:
    friend class CancelScope;
    Passkey() = default;
  };
  explicit CancelScope(Passkey) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  static std::shared_ptr<CancelScope> make();

  // A new scope below this one. When this scope is already cancelled the
  // child starts cancelled, so work started under a stopped scope never runs
  // unstopped. The parent does not keep its children alive: a child nobody
  // holds any more is forgotten, with its hooks.
  std::shared_ptr<CancelScope> child();

  // How many children the scope still lists: those held, and those dropped
  // since the last child() (each call forgets the dropped ones). So a
  // long-lived scope lists about as many children as are running, however
  // many it has handed out.
  std::size_t children_listed() const;

  // Marks this scope and its subtree cancelled and wakes every waiter. Runs
  // no hook. Children added while it runs may be missed by this call.
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Stopped when the scope is cancelled; for waits that take a stop token.
  std::stop_token stop_token() const { return source_.get_token(); }

  // Binds the hook under its identity and runs its init action once.
  // not_bound when the scope is cancelled or has ended (nothing runs).
  // Binding the same hook object again is bound and runs nothing new; a
  // failed init leaves the hook bound with init owed, so binding it again
  // retries the init. A crashing init cancels the scope.
  [[nodiscard]] std::expected<Bind, LifecycleError> bind(const std::shared_ptr<LifecycleHook>& hook);

  // Runs fn under the hook lock when the scope is neither cancelled nor
  // ended, and says whether it ran. If fn throws, the scope is cancelled and
  // the exception goes on.
  template <typename F>
  bool while_live(F&& fn) {
    std::unique_lock lock(hooks_mutex_);
    if (is_cancelled() || ended_) return false;
    try {
      std::forward<F>(fn)();
    } catch (...) {
      cancel();
      throw;
    }
    return true;
  }

  // Runs the hooks owed (see the top of this header); blocking.
  [[nodiscard]] std::expected<void, LifecycleError> finish();

  // cancel(), then finish(): every hook's cancel action, then the children's.
  [[nodiscard]] std::expected<void, LifecycleError> cancel_and_finish();

 private:
  struct Entry {
    std::shared_ptr<LifecycleHook> hook;
    bool init_done = false;
    bool cancel_done = false;
    bool finish_done = false;
  };

  [[nodiscard]] std::expected<void, LifecycleError> run_action(const LifecycleAction& action);
  [[nodiscard]] std::expected<void, LifecycleError> finish_own_hooks();
  std::vector<std::shared_ptr<CancelScope>> children_copy() const;

  std::atomic<bool> cancelled_{false};
  std::stop_source source_;

  std::mutex hooks_mutex_;
  std::map<std::string, Entry> entries_;  // byte order of identities
  bool ended_ = false;

  mutable std::mutex children_mutex_;
  std::vector<std::weak_ptr<CancelScope>> children_;  // held by their users, not by the parent
};

// A stop source that is stopped as soon as any of the given tokens is (or
// request_stop() is called): one token for a wait that must end on any of
// several signals, such as a turn's scope, a task's scope and the caller's
// own stop. Neither copyable nor movable: the links point at it.
class LinkedStop {
 public:
  explicit LinkedStop(std::initializer_list<std::stop_token> tokens);
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  bool stop_requested() const { return source_.stop_requested(); }
  void request_stop() { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> links_;
};

}  // namespace qiv::runtime

// Held by a call while it runs an action: when the call is dropped before it
// finished (its caller went away), the guard cancels the action's scope and
// drains it (runs the clean-up its holders registered) on a host task, so an
// abandoned action still undoes what it started.
//
//   InterruptGuard guard(scope, [&](ThreadBody body) { return host.spawn_task("qiv-action-drain", std::move(body)); });
//   ... run the action, finish the scope ...
//   guard.disarm();   // finished: dropping the guard does nothing
//
// A drain that fails is logged at error level (qiv_ui::host, "Could not
// drain an interrupted action request", field `error`); the scope stays
// cancelled. When no task can be started (the host is closing) the scope is
// cancelled and nothing is drained.
#pragma once

#include <functional>
#include <memory>

#include "qiv/core/threads.hpp"
#include "qiv/runtime/cancel_scope.hpp"

namespace qiv::ui {

class InterruptGuard {
 public:
  // Starts the drain's body in the background; false when it cannot.
  using Spawn = std::function<bool(ThreadBody)>;

  InterruptGuard(std::shared_ptr<runtime::CancelScope> scope, Spawn spawn)
      : scope_(std::move(scope)), spawn_(std::move(spawn)) {}
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  ~InterruptGuard();

  void disarm() { disarmed_ = true; }

 private:
  std::shared_ptr<runtime::CancelScope> scope_;
  Spawn spawn_;
  bool disarmed_ = false;
};

}  // namespace qiv::ui

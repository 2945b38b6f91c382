#include "qiv/runtime/cancel_scope.hpp"

#include <condition_variable>
#include <optional>

namespace qiv::runtime {

std::shared_ptr<CancelScope> CancelScope::make() { return std::make_shared<CancelScope>(Passkey{}); }

std::shared_ptr<CancelScope> CancelScope::child() {
  auto scope = make();
  {
    std::lock_guard lock(children_mutex_);
    // A scope lives as long as someone holds it; the parent only reaches the
    // ones still held, and forgets the rest here so a long-lived parent (a
    // chat, a task) does not collect one entry per call for its whole life.
    std::erase_if(children_, [](const std::weak_ptr<CancelScope>& c) { return c.expired(); });
    children_.push_back(scope);
  }
  // Checked after the child is listed: a cancel() that copied the list
  // before the push has already set the flag, so one of the two reaches it.
  if (is_cancelled()) scope->cancel();
  return scope;
}

std::size_t CancelScope::children_listed() const {
  std::lock_guard lock(children_mutex_);
  return children_.size();
}

std::vector<std::shared_ptr<CancelScope>> CancelScope::children_copy() const {
  std::lock_guard lock(children_mutex_);
  std::vector<std::shared_ptr<CancelScope>> live;
  live.reserve(children_.size());
  for (const auto& c : children_)
    if (auto scope = c.lock()) live.push_back(std::move(scope));
  return live;
}

void CancelScope::cancel() {
  {
    // Set under the waiters' lock, so a waiter that found the flag clear
    // is already asleep when the wake-up comes.
    std::lock_guard lock(wait_mutex_);
    cancelled_.store(true, std::memory_order_release);
  }
  woken_.notify_all();
  source_.request_stop();
  for (const auto& child : children_copy()) child->cancel();
}

std::expected<CancelScope::Bind, LifecycleError> CancelScope::bind(const std::shared_ptr<LifecycleHook>& hook) {
  const std::string& identity = hook->identity();
  if (identity.empty() || identity.size() > kMaxIdentityBytes) {
    return std::unexpected(LifecycleError(LifecycleErrorKind::InvalidIdentity, "Invalid lifecycle identity"));
  }
  std::lock_guard lock(hooks_mutex_);
  if (is_cancelled() || ended_) return Bind::not_bound;
  auto [it, inserted] = entries_.try_emplace(identity, Entry{hook});
  Entry& entry = it->second;
  if (entry.hook != hook) {
    return std::unexpected(LifecycleError(LifecycleErrorKind::AlreadyBound, "Lifecycle identity is already bound"));
  }
  if (entry.cancel_done || entry.finish_done) {
    return std::unexpected(LifecycleError(LifecycleErrorKind::Ended, "Turn lifecycle has ended"));
  }
  if (!entry.init_done) {
    std::expected<void, std::string> result;
    try {
      if (hook->on_init_) result = hook->on_init_();
    } catch (...) {
      cancel();
      return std::unexpected(
          LifecycleError(LifecycleErrorKind::InitPanicked, "Lifecycle initialization panicked"));
    }
    if (!result) return std::unexpected(LifecycleError(LifecycleErrorKind::InitFailed, std::move(result).error()));
    entry.init_done = true;
  }
  return Bind::bound;
}

std::expected<void, LifecycleError> CancelScope::run_action(const LifecycleAction& action) {
  std::expected<void, std::string> result;
  try {
    if (action) result = action();
  } catch (...) {
    cancel();
    return std::unexpected(LifecycleError(LifecycleErrorKind::HookPanicked, "Turn lifecycle panicked"));
  }
  if (!result) {
    cancel();
    return std::unexpected(LifecycleError(LifecycleErrorKind::HookFailed, std::move(result).error()));
  }
  return {};
}

std::expected<void, LifecycleError> CancelScope::finish_own_hooks() {
  std::lock_guard lock(hooks_mutex_);
  // Decided afresh for each entry: once the scope is cancelled no further
  // finish action starts, even in the middle of a pass.
  for (auto& [identity, entry] : entries_) {
    const bool cancelled = is_cancelled();
    bool& done = cancelled ? entry.cancel_done : entry.finish_done;
    if (done) continue;
    const auto& action = cancelled ? entry.hook->on_cancel_ : entry.hook->on_finish_;
    if (auto r = run_action(action); !r) return r;
    done = true;
  }
  if (is_cancelled()) {
    for (auto& [identity, entry] : entries_) {
      if (entry.cancel_done) continue;
      if (auto r = run_action(entry.hook->on_cancel_); !r) return r;
      entry.cancel_done = true;
    }
  }
  ended_ = true;
  return {};
}

std::expected<void, LifecycleError> CancelScope::finish() {
  if (auto r = finish_own_hooks(); !r) return r;
  if (!is_cancelled()) return {};
  for (const auto& child : children_copy()) {
    child->cancel();
    if (auto r = child->finish(); !r) return r;
  }
  return {};
}

std::expected<void, LifecycleError> CancelScope::cancel_and_finish() {
  cancel();
  return finish();
}

void CancelScope::WakeWaiters::operator()() const noexcept {
  { std::lock_guard lock(scope->wait_mutex_); }
  scope->woken_.notify_all();
}

bool CancelScope::wait_cancelled(std::stop_token stop) const {
  if (is_cancelled()) return true;
  // The caller's own stop wakes every waiter of the scope; each looks at its
  // own token and the others sleep on. Registered before the lock is taken
  // (a token already stopped runs it at once, here), and so unregistered
  // after the lock is let go.
  std::optional<std::stop_callback<WakeWaiters>> on_stop;
  if (stop.stop_possible()) on_stop.emplace(stop, WakeWaiters{this});
  std::unique_lock lock(wait_mutex_);
  woken_.wait(lock, [&] { return is_cancelled() || stop.stop_requested(); });
  return is_cancelled();
}

bool CancelScope::wait(const CancelScope* scope, std::stop_token stop) {
  if (scope == nullptr) return wait_any_stopped({}, std::move(stop));
  return scope->wait_cancelled(std::move(stop));
}

bool CancelScope::select(const CancelScope* a, const CancelScope* b, std::stop_token stop) {
  return wait_any_stopped({a ? a->stop_token() : std::stop_token{}, b ? b->stop_token() : std::stop_token{}},
                          std::move(stop));
}

bool wait_any_stopped(std::initializer_list<std::stop_token> tokens, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  auto wake = [&] {
    std::lock_guard lock(mutex);
    woken.notify_all();
  };
  // The callbacks are registered before the flags are read under the lock,
  // so a stop that lands in between still wakes the wait. They are declared
  // before the lock so that they are unregistered after it is released.
  std::vector<std::optional<std::stop_callback<std::function<void()>>>> callbacks(tokens.size());
  std::size_t i = 0;
  for (const auto& token : tokens) {
    if (token.stop_possible()) callbacks[i].emplace(token, wake);
    ++i;
  }
  auto any_stopped = [&] {
    for (const auto& token : tokens)
      if (token.stop_requested()) return true;
    return false;
  };
  std::unique_lock lock(mutex);
  return woken.wait(lock, std::move(stop), any_stopped);
}

LinkedStop::LinkedStop(std::initializer_list<std::stop_token> tokens) {
  for (const auto& token : tokens) {
    if (!token.stop_possible()) continue;
    links_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        token, std::function<void()>([this] { source_.request_stop(); })));
  }
}

}  // namespace qiv::runtime

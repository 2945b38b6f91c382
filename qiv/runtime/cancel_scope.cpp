#include "qiv/runtime/cancel_scope.hpp"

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
  cancelled_.store(true, std::memory_order_release);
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

LinkedStop::LinkedStop(std::initializer_list<std::stop_token> tokens) {
  for (const auto& token : tokens) {
    if (!token.stop_possible()) continue;
    links_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        token, std::function<void()>([this] { source_.request_stop(); })));
  }
}

}  // namespace qiv::runtime

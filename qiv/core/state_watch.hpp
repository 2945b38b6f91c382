// StateWatch<T>: the current value of something that changes, and waits for
// the change that matters to the waiter.
//
// An agent's state is published on one: the orchestrator publishes each new
// state, and whoever waits for the agent (to be idle again, to be resumed)
// waits on the watch instead of polling the orchestrator.
//
//   auto watch = std::make_shared<StateWatch<AgentState>>(AgentState::idle);
//   watch->publish(AgentState::running);                       // wakes every waiter
//   auto s = watch->wait_until(stop, [](AgentState s) { return s == AgentState::idle; });
//   if (!s) return;                                            // stopped first
//
// A waiter sees the latest value only: values published in between may be
// skipped, which is what a waiter on a state wants.
//
// A subscriber that must see every change after it arrived, and never the
// value that was current then, takes the version first and waits after it:
//
//   auto seen = watch->version();
//   while (auto next = watch->wait_after(stop, seen)) { seen = next->second; show(next->first); }
#pragma once

#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "qiv/core/wait.hpp"

namespace qiv {

template <typename T>
class StateWatch {
 public:
  explicit StateWatch(T initial) : value_(std::move(initial)) {}
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  void publish(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }

  T current() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // How many values were published since the watch was made.
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // The newest value published after `version`, with its version; nullopt
  // when stop is requested first.
  std::optional<std::pair<T, std::uint64_t>> wait_after(std::stop_token stop, std::uint64_t version) const {
    std::unique_lock lock(mutex_);
    if (!qiv::wait(changed_, lock, std::move(stop), [&] { return version_ > version; })) return std::nullopt;
    return std::pair<T, std::uint64_t>(value_, version_);
  }

  // The first value for which pred holds (the current one when it already
  // does); nullopt when stop is requested first.
  template <typename Pred>
  std::optional<T> wait_until(std::stop_token stop, Pred pred) const {
    std::unique_lock lock(mutex_);
    if (!qiv::wait(changed_, lock, std::move(stop), [&] { return pred(std::as_const(value_)); })) {
      return std::nullopt;
    }
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace qiv

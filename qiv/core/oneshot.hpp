// OneShot<T>: a value delivered once, to any number of waiters, at any time.
//
// For handing back the result of work done on another thread (a tool run, a
// person's answer, the end of a turn). The value is kept once set, so a waiter
// that arrives late gets it at once; there is no race between "set" and "start
// waiting".
//
//   auto done = std::make_shared<qiv::OneShot<Answer>>();
//   worker: done->set(answer);               // true the first time only
//   caller: if (auto a = done->wait(stop)) ... // nullopt when stop came first
//
// Only the first set() counts: later calls leave the value alone and return
// false, so racing producers (a result and a cancellation, say) can both try
// and the first one wins. wait() hands out copies, so T must be copyable; use a
// std::shared_ptr<const U> for large or move-only results.
//
// OneShot<void> (alias Completion) is the bare signal: set() and a wait() that
// returns true once set, false when stopped first.
//
// A OneShot is neither copyable nor movable; share it through a
// std::shared_ptr between the setting and the waiting side.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "qiv/core/wait.hpp"

namespace qiv {

template <typename T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // The value, or nullopt when stop is requested before it is set.
  std::optional<T> wait(std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    if (!qiv::wait(cv_, lock, std::move(stop), [&] { return value_.has_value(); })) {
      return std::nullopt;
    }
    return value_;
  }

  std::optional<T> try_get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

template <>
class OneShot<void> {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  bool set() {
    {
      std::lock_guard lock(mutex_);
      if (set_) return false;
      set_ = true;
    }
    cv_.notify_all();
    return true;
  }

  // True once set; false when stop is requested first.
  bool wait(std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    return qiv::wait(cv_, lock, std::move(stop), [&] { return set_; });
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

using Completion = OneShot<void>;

// Sets a fallback value when dropped, for work handed to another thread whose
// body may be dropped unrun (its set refused the thread) or end without
// answering (an exception caught at the thread's edge): the waiter gets the
// fallback instead of waiting for ever. A body that answers first wins.
//
//   pool.spawn(..., [answer = SetOnDrop(done, std::unexpected("ended without an answer"))](auto) {
//     (*answer).set(work());
//   });
template <typename T>
class SetOnDrop {
 public:
  SetOnDrop(std::shared_ptr<OneShot<T>> done, T fallback) : done_(std::move(done)), fallback_(std::move(fallback)) {}
  SetOnDrop(SetOnDrop&& other) noexcept = default;
  SetOnDrop& operator=(SetOnDrop&&) = delete;
  ~SetOnDrop() {
    if (done_) done_->set(std::move(fallback_));
  }
  OneShot<T>& operator*() const { return *done_; }

 private:
  std::shared_ptr<OneShot<T>> done_;
  T fallback_;
};

}  // namespace qiv

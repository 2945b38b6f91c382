// A one-shot reply between exactly two parties, each of whom may walk away.
//
// Unlike OneShot<T> (one value for any number of waiters), a reply knows
// whether its other end is still there:
//   - the receiver learns that the sender was dropped without sending (the
//     answer will never come) - recv() gives nullopt without stop;
//   - the sender can wait for the receiver to leave (the asker gave up) with
//     closed(), and send() to a receiver that left is refused.
//
//   auto [tx, rx] = qiv::make_reply<Decision>();
//   asker:   std::optional<Decision> d = rx.recv(stop);  // nullopt: dropped or stopped
//   answerer: tx.send(d);  or  if (tx.closed(stop)) ...  // the asker left
//
// Both ends are move-only; destroying one is how it leaves.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "qiv/core/wait.hpp"

namespace qiv {

namespace detail {
template <typename T>
struct ReplyState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;    // sent, or dropped without sending
  bool receiver_gone = false;  // stopped waiting
};
}  // namespace detail

template <typename T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySender() { leave(); }

  // Delivers the value; false (and the value is dropped) when the receiver
  // already left. Only the first call of a sender can deliver.
  bool send(T value) {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone && !state_->sender_gone) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
    return delivered;
  }

  // Blocks until the receiver has left (true) or stop is requested (false).
  // A sender that has already sent is closed at once.
  bool closed(std::stop_token stop) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return qiv::wait(state_->cv, lock, std::move(stop), [&] { return state_->receiver_gone; });
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void leave() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplyReceiver() { leave(); }

  // The value once sent; nullopt when the sender was dropped without one or
  // stop was requested first (tell them apart with stop.stop_requested()).
  // The receiver stays until destroyed, so a stopped recv may be retried.
  std::optional<T> recv(std::stop_token stop) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (!qiv::wait(state_->cv, lock, std::move(stop), [&] { return state_->sender_gone; })) return std::nullopt;
    return std::exchange(state_->value, std::nullopt);
  }

  // Whether recv would answer at once: the value was sent or the sender
  // left. For a loop that must not block on the reply.
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }

 private:
  void leave() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace qiv

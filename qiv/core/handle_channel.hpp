// A queue whose end follows its handles: it closes when the last sending
// handle is gone, and refuses sends once its receiver is gone.
//
// For a queue that many holders feed and one task serves, where the task
// should finish when nobody can send any more and senders should learn at
// once that nobody serves the queue (Channel<T> itself is ended only by an
// explicit close()).
//
//   auto [tx, rx] = qiv::make_handle_channel<Msg>();
//   auto tx2 = tx;                      // copies are further senders
//   if (!tx.send(m)) ...                // the receiver is gone: m was dropped
//   while (auto m = rx.recv(stop)) ...  // nullopt: every sender gone (or stop)
//
// Destroying the receiver drops what is still queued (so anything a queued
// value holds, such as a reply sender, is let go at that moment).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "qiv/core/channel.hpp"

namespace qiv {

namespace detail {
template <typename T>
struct HandleChannelState {
  Channel<T> queue;
};

// Closes the queue when the last sender's copy of it goes.
template <typename T>
struct SenderCount {
  std::shared_ptr<HandleChannelState<T>> state;
  ~SenderCount() { state->queue.close(); }
};
}  // namespace detail

template <typename T>
class HandleSender {
 public:
  explicit HandleSender(std::shared_ptr<detail::SenderCount<T>> count) : count_(std::move(count)) {}

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const { return count_->state->queue.send(std::move(value)); }

 private:
  std::shared_ptr<detail::SenderCount<T>> count_;
};

template <typename T>
class HandleReceiver {
 public:
  explicit HandleReceiver(std::shared_ptr<detail::HandleChannelState<T>> state) : state_(std::move(state)) {}
  HandleReceiver(HandleReceiver&&) noexcept = default;
  HandleReceiver& operator=(HandleReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~HandleReceiver() { leave(); }

  // The next value in the order sent; nullopt once every sender is gone and
  // the queue drained, or when stop is requested first.
  std::optional<T> recv(std::stop_token stop) { return state_->queue.recv(std::move(stop)); }
  std::optional<T> try_recv() { return state_->queue.try_recv(); }
  // True once no sender is left (values may still be queued).
  bool closed() const { return state_->queue.closed(); }

 private:
  void leave() {
    if (!state_) return;
    state_->queue.close();
    while (state_->queue.try_recv()) {
    }
    state_.reset();
  }

  std::shared_ptr<detail::HandleChannelState<T>> state_;
};

template <typename T>
std::pair<HandleSender<T>, HandleReceiver<T>> make_handle_channel() {
  auto state = std::make_shared<detail::HandleChannelState<T>>();
  auto count = std::make_shared<detail::SenderCount<T>>(state);
  return {HandleSender<T>(std::move(count)), HandleReceiver<T>(std::move(state))};
}

}  // namespace qiv

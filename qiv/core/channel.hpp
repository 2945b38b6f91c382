// Channel<T>: an unbounded multi-producer, multi-consumer queue.
//
// The one queue type for handing work or messages between threads. Any number
// of threads may send and receive; each value goes to exactly one receiver, in
// the order it was sent.
//
// Ending a channel is explicit: the producing side calls close() when it has
// nothing more to send (there is no count of senders). After close():
//   - send() refuses the value and returns false;
//   - receivers still get every value already queued, and only then see the
//     end (recv() and try_recv() return nullopt with closed() true).
//
// recv(stop) blocks until a value arrives, the channel is closed and drained,
// or stop is requested; the last two return nullopt (tell them apart with
// stop.stop_requested() or closed()). A value that is ready is returned even
// when stop was requested as well; a recv that returns nullopt has taken
// nothing, so no value is lost to a stop.
//
// The channel itself is not copyable or movable; share it through a
// std::shared_ptr when producers and consumers have separate lifetimes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "qiv/core/wait.hpp"

namespace qiv {

template <typename T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the value; false (and the value is dropped) when closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> recv(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!qiv::wait(ready_, lock, std::move(stop), [&] { return !queue_.empty() || closed_; })) {
      return std::nullopt;
    }
    return pop();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop();
  }

  // Idempotent. Wakes every blocked receiver so it can drain and finish.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace qiv

// Broadcast<T>: one sender, many receivers, each receiver sees every value.
//
// For live event feeds (orchestrator events, the host's event hub) where a
// slow listener must never hold up the sender or the other listeners.
//
//   qiv::Broadcast<Event> events(1024);
//   auto rx = events.subscribe();          // sees values sent from now on
//   events.send(e);                        // never blocks, fine with no receivers
//   auto r = rx.recv(stop);
//   if (auto* e = std::get_if<Event>(&r)) ...
//   else if (auto* lag = std::get_if<qiv::recv::Lagged>(&r)) ...  // lag->missed skipped
//   else if (std::holds_alternative<qiv::recv::Closed>(r)) ...     // sender is done
//   else ...                                                       // qiv::recv::Stopped
//
// The channel keeps at most the newest `capacity` values for its receivers;
// made with a weight budget, it also keeps no more of them than fit that
// budget by the weights they were sent with (the newest value is always
// kept), so a few large values cannot hold the memory of `capacity` of them.
// A value every receiver has taken is let go at once (one sent while nobody
// listens is not kept at all), so the memory of a feed whose listeners keep
// up stays that of the values not yet read. A receiver that falls further
// behind than the capacity has lost values: its next recv reports
// recv::Lagged{n} with the number it missed and moves it to the oldest value
// still kept, which the following recv returns.
//
// close() (also done by the Broadcast's destructor) ends the feed: receivers
// still get the values kept for them, then recv::Closed. send() after close is
// refused.
//
// Values are handed out as copies, so T must be copyable; use a
// std::shared_ptr<const U> for large payloads. A receiver is used by one thread
// at a time; copying a receiver gives an independent one at the same position.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>

#include "qiv/core/error.hpp"
#include "qiv/core/wait.hpp"

namespace qiv {

// Outcomes of a receive other than a value.
namespace recv {
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
}  // namespace recv

template <typename T>
using BroadcastRecv = std::variant<T, recv::Lagged, recv::Closed, recv::Stopped>;
template <typename T>
using BroadcastTryRecv = std::variant<T, recv::Lagged, recv::Closed, recv::Empty>;

namespace detail {
template <typename T>
struct BroadcastState {
  struct Slot {
    T value;
    std::size_t weight = 0;
    std::size_t unread = 0;  // receivers that have yet to take it
  };

  BroadcastState(std::size_t cap, std::size_t budget) : capacity(cap), weight_budget(budget) {}

  std::uint64_t end() const { return head + kept.size(); }

  void drop_oldest() {
    weight -= kept.front().weight;
    kept.pop_front();
    ++head;
  }

  // Lets go of the values no receiver still has to take: always the oldest
  // ones, as every receiver takes them in order.
  void drop_taken() {
    while (!kept.empty() && kept.front().unread == 0) drop_oldest();
  }

  // A receiver at `next` comes (+1) or goes (-1): the values ahead of it
  // count it among their readers, or no longer.
  void count_reader(std::uint64_t next, int change) {
    for (std::uint64_t i = std::max(next, head); i < end(); ++i) {
      auto& slot = kept[static_cast<std::size_t>(i - head)];
      slot.unread = change > 0 ? slot.unread + 1 : slot.unread - 1;
    }
    receivers = change > 0 ? receivers + 1 : receivers - 1;
    if (change < 0) drop_taken();
  }

  std::mutex mutex;
  std::condition_variable sent;
  const std::size_t capacity;
  const std::size_t weight_budget;  // 0: none
  std::deque<Slot> kept;
  std::size_t weight = 0;     // of the kept values together (with a budget)
  std::uint64_t head = 0;     // sequence number of kept.front()
  std::size_t receivers = 0;  // alive
  bool closed = false;
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->count_reader(next_, +1);
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    state_->count_reader(next_, -1);
  }

  BroadcastRecv<T> recv(std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    const bool ready = qiv::wait(state_->sent, lock, std::move(stop),
                                 [&] { return next_ < state_->end() || state_->closed; });
    if (!ready) return recv::Stopped{};
    return take<BroadcastRecv<T>>();
  }

  BroadcastTryRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (next_ >= state_->end() && !state_->closed) return recv::Empty{};
    return take<BroadcastTryRecv<T>>();
  }

 private:
  template <typename U>
  friend class Broadcast;

  // With the state's lock held.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {
    state_->count_reader(next_, +1);
  }

  // Called with the lock held, when a value, a lag or the end is due.
  template <typename Result>
  Result take() {
    auto& s = *state_;
    if (next_ < s.head) {
      const std::uint64_t missed = s.head - next_;
      next_ = s.head;
      return recv::Lagged{missed};
    }
    if (next_ < s.end()) {
      auto& slot = s.kept[static_cast<std::size_t>(next_ - s.head)];
      ++next_;
      if (--slot.unread > 0) return Result(std::in_place_index<0>, slot.value);
      Result last(std::in_place_index<0>, std::move(slot.value));
      s.drop_taken();
      return last;
    }
    return recv::Closed{};
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <typename T>
class Broadcast {
 public:
  // A capacity of zero is a programming error and fatal. A weight budget of
  // zero is none.
  explicit Broadcast(std::size_t capacity, std::size_t weight_budget = 0)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity, weight_budget)) {
    if (capacity == 0) fatal("broadcast channel with capacity 0");
  }

  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  ~Broadcast() { close(); }

  // Keeps the value for every current receiver, dropping the oldest kept value
  // when full. False (value dropped) after close; true with no receiver,
  // although nobody will see it.
  // `weight` counts against the weight budget, when the channel has one.
  bool send(T value, std::size_t weight = 0) {
    if (!send_unwoken(std::move(value), weight)) return false;
    wake();
    return true;
  }

  // Keeps the value as send() does but wakes no waiting receiver: for a
  // sender that sends under a lock of its own, so that a receiver woken
  // while that lock is held does not go to sleep again on it. The caller
  // calls wake() once it let go of the lock; a receiver that looks before
  // then already takes the value.
  bool send_unwoken(T value, std::size_t weight = 0) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.closed) return false;
    if (s.receivers == 0) return true;  // nobody could ever take it
    if (s.kept.size() == s.capacity) s.drop_oldest();
    if (s.weight_budget == 0) {
      weight = 0;
    } else {
      while (!s.kept.empty() && s.weight + weight > s.weight_budget) s.drop_oldest();
    }
    s.weight += weight;
    s.kept.push_back({std::move(value), weight, s.receivers});
    return true;
  }

  // Wakes the receivers waiting for a value.
  void wake() const { state_->sent.notify_all(); }

  // A receiver that starts with the next value sent.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver<T>(state_, state_->end());
  }

  void close() {
    if (!state_) return;  // moved from
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->sent.notify_all();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace qiv

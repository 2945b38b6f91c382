// Waits that end when stop is requested.
//
// Everything in this system that may block takes a std::stop_token and must
// return promptly once stop is requested on it. These helpers put that rule
// on top of std::condition_variable_any, so callers never hand-roll the
// "predicate or stop or deadline" loop:
//
//   std::unique_lock lock(mutex_);
//   switch (qiv::wait_for(cv_, lock, stop, 5s, [&] { return !queue_.empty(); })) {
//     case qiv::WaitStatus::ready: ...      // predicate holds, lock held
//     case qiv::WaitStatus::timed_out: ...  // deadline passed, lock held
//     case qiv::WaitStatus::stopped: ...    // stop requested, lock held
//   }
//
// The predicate is always evaluated under the lock and wins over stop and the
// deadline: if it holds when the wait ends, the result is `ready`. Notifiers
// change the guarded state under the same mutex and then notify the
// condition variable as usual; a stop request wakes the waiter by itself.
//
// sleep_for / sleep_until pause the calling thread and return false as soon as
// stop is requested (true when the full time passed).
//
// The same helpers take a std::condition_variable with its std::mutex: the
// cheaper wait where many threads wake at once (a cancel waking a thousand
// waiters costs about a third of what condition_variable_any's stop-token
// wait does, whose own mutex each waiter passes twice more on waking).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace qiv {

enum class WaitStatus { ready, timed_out, stopped };

// Blocks until `pred` holds or stop is requested. Returns true when the
// predicate holds, false when stopped first.
template <typename Lock, typename Pred>
bool wait(std::condition_variable_any& cv, Lock& lock, std::stop_token stop, Pred pred) {
  return cv.wait(lock, std::move(stop), std::move(pred));
}

template <typename Lock, typename Clock, typename Duration, typename Pred>
WaitStatus wait_until(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                      const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
  if (cv.wait_until(lock, stop, deadline, pred)) return WaitStatus::ready;
  return stop.stop_requested() ? WaitStatus::stopped : WaitStatus::timed_out;
}

namespace detail {
// The stop-token wait on a std::condition_variable, blocking through
// `block(cv, lock)` (false once its deadline has passed). A stop wakes the
// waiter through a callback that takes the waiter's mutex before it
// notifies, so it cannot fall between the waiter's look at the stop and its
// block. The callback is made and dropped with the mutex let go: a stop
// landing as it is made runs it at once on this thread, and dropping it
// waits for a run on the stopping thread, which may be waiting for the
// mutex. So the predicate is looked at again once the mutex is taken back.
template <typename Block, typename Pred>
WaitStatus wait_stoppable(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                          Block block, Pred& pred) {
  for (;;) {
    if (pred()) return WaitStatus::ready;
    if (stop.stop_requested()) return WaitStatus::stopped;
    bool timed_out = false;
    if (!stop.stop_possible()) {
      while (!pred()) {
        if (!block(cv, lock)) return pred() ? WaitStatus::ready : WaitStatus::timed_out;
      }
      return WaitStatus::ready;
    }
    std::mutex& mutex = *lock.mutex();
    lock.unlock();
    const auto notify = [&cv, &mutex] {
      { std::lock_guard held(mutex); }
      cv.notify_all();
    };
    {
      std::stop_callback wake(stop, notify);
      lock.lock();
      while (!pred() && !stop.stop_requested()) {
        if (!block(cv, lock)) {
          timed_out = true;
          break;
        }
      }
      lock.unlock();
    }
    lock.lock();
    if (pred()) return WaitStatus::ready;
    if (stop.stop_requested()) return WaitStatus::stopped;
    if (timed_out) return WaitStatus::timed_out;
    // The predicate held but changed while the mutex was let go: wait on.
  }
}
}  // namespace detail

template <typename Pred>
bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop, Pred pred) {
  return detail::wait_stoppable(
             cv, lock, std::move(stop),
             [](std::condition_variable& c, std::unique_lock<std::mutex>& l) {
               c.wait(l);
               return true;
             },
             pred) == WaitStatus::ready;
}

template <typename Clock, typename Duration, typename Pred>
WaitStatus wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                      const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
  return detail::wait_stoppable(
      cv, lock, std::move(stop),
      [&deadline](std::condition_variable& c, std::unique_lock<std::mutex>& l) {
        return c.wait_until(l, deadline) == std::cv_status::no_timeout || Clock::now() < deadline;
      },
      pred);
}

namespace detail {
// A timeout too long to add to now() (such as hours::max()) saturates instead
// of overflowing.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point deadline_after(const std::chrono::duration<Rep, Period>& timeout) {
  using std::chrono::steady_clock;
  const auto now = steady_clock::now();
  const std::chrono::duration<double> left = steady_clock::time_point::max() - now;
  if (std::chrono::duration<double>(timeout) >= left) return steady_clock::time_point::max();
  return now + std::chrono::ceil<steady_clock::duration>(timeout);
}
}  // namespace detail

// The deadline is measured on the steady clock, so wall-clock changes do not
// stretch or cut the wait.
template <typename Lock, typename Rep, typename Period, typename Pred>
WaitStatus wait_for(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                    const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
  return wait_until(cv, lock, std::move(stop), detail::deadline_after(timeout), std::move(pred));
}

template <typename Rep, typename Period, typename Pred>
WaitStatus wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::stop_token stop,
                    const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
  return wait_until(cv, lock, std::move(stop), detail::deadline_after(timeout), std::move(pred));
}

template <typename Clock, typename Duration>
bool sleep_until(const std::chrono::time_point<Clock, Duration>& deadline, std::stop_token stop) {
  // The plain condition variable: a sleeper holds nothing of the heap, which
  // condition_variable_any's shared mutex would be for as long as it sleeps.
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  return wait_until(cv, lock, std::move(stop), deadline, [] { return false; }) ==
         WaitStatus::timed_out;
}

template <typename Rep, typename Period>
bool sleep_for(const std::chrono::duration<Rep, Period>& duration, std::stop_token stop) {
  return sleep_until(detail::deadline_after(duration), std::move(stop));
}

}  // namespace qiv

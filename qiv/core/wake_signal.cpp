/*
 * A counter under a mutex with a condition variable: fire raises it and wakes the waiters,
 * wait_past sleeps until it exceeds the value read earlier.
 */
#include "qiv/core/wake_signal.hpp"

#include <utility>

#include "qiv/core/wait.hpp"

namespace qiv {

std::uint64_t WakeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void WakeSignal::fire() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  moved_.notify_all();
}

bool WakeSignal::wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                           std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // Several fires may pass before a waiter runs: with seen at 3, a generation of 5 still counts as
  // moved.
  return qiv::wait_until(moved_, lock, std::move(stop), deadline, [&] { return generation_ > seen; }) ==
         WaitStatus::ready;
}

}  // namespace qiv

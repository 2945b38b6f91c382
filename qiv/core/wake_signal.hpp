// Wakes every thread waiting for a change of some shared state.
//
// A waiter reads the generation before it looks at the state, so a signal
// fired between the look and the wait is not lost; a signal wakes the
// waiters of now and is not kept for later ones.
//
//   const auto seen = signal.generation();
//   if (ready(state)) return;
//   signal.wait_past(seen, deadline, stop);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace qiv {

class WakeSignal {
 public:
  std::uint64_t generation() const;
  void fire();
  // Until the generation moves past `seen`, the deadline or stop; true when
  // it moved.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, std::stop_token stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable moved_;
  std::uint64_t generation_ = 0;
};

}  // namespace qiv

#include "qiv/core/wake_signal.hpp"

#include <utility>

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
  return moved_.wait_until(lock, std::move(stop), deadline, [&] { return generation_ > seen; });
}

}  // namespace qiv

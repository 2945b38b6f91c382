/*
 * Provides time in two ways: one clock reads the machine and really blocks, the other keeps a
 * virtual instant under a mutex and moves it instead of waiting. Relative sleeps and manual
 * advances both go through later(), which turns a delta into an absolute instant. Virtual
 * wall-clock time is not stored but derived from how far now_ has moved past start_.
 */
#include "qiv/core/clock.hpp"

#include "qiv/core/wait.hpp"

namespace qiv {

bool Clock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const {
  return sleep_until(later(now(), duration), std::move(stop));
}

Clock::Instant later(Clock::Instant at, std::chrono::nanoseconds delta) {
  if (delta <= std::chrono::nanoseconds::zero()) return at;
  // Compared before adding, since the sum itself could overflow: with 5 ns of room, a delta of 5
  // gives max() and a delta of 4 is added.
  const auto room = Clock::Instant::max() - at;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= delta) return Clock::Instant::max();
  return at + std::chrono::duration_cast<Clock::Instant::duration>(delta);
}

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  std::uint64_t unix_ms() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  bool sleep_until(Instant deadline, std::stop_token stop) const override {
    // Tested first so that a stop already requested gives false even when the deadline has passed.
    if (stop.stop_requested()) return false;
    return qiv::sleep_until(deadline, std::move(stop));
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// now_ copies start_, so start_ must stay declared before it.
ManualClock::ManualClock(std::uint64_t unix_ms_at_start)
    : start_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)),
      unix_start_ms_(unix_ms_at_start),
      now_(start_) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::uint64_t ManualClock::unix_ms() const {
  std::lock_guard lock(mutex_);
  // Whole milliseconds: 1.9 ms of virtual time adds 1. The count is never negative, because now_
  // starts at start_ and only moves forward.
  const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count();
  return unix_start_ms_ + static_cast<std::uint64_t>(passed);
}

bool ManualClock::sleep_until(Instant deadline, std::stop_token stop) const {
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mutex_);
  if (deadline > now_) {
    // Measured before the move, which would make the difference zero.
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now_));
    move_to_locked(deadline);
  }
  return true;
}

void ManualClock::advance(std::chrono::nanoseconds delta) {
  std::lock_guard lock(mutex_);
  move_to_locked(later(now_, delta));
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

// The caller holds mutex_. An earlier instant is ignored, which keeps now() monotonic.
void ManualClock::move_to_locked(Instant at) const {
  if (at > now_) now_ = at;
}

}  // namespace qiv

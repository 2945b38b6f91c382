// Injectable time: limiter pacing and back-off, the mock's stream pauses,
// the wall-clock stamps lanes keep, and the harness's retry pauses.
//
// Everything that paces or waits reads time through a Clock so that the rule
// can be checked exactly: the product uses system_clock(); tests use a
// ManualClock, whose sleeps move virtual time forward at once instead of
// waiting.
//
//   auto clock = std::make_shared<qiv::ManualClock>();
//   auto limiter = std::make_shared<CapacityLimiter>("claude", config, clock);
//   ...
//   EXPECT_EQ(clock->now() - start, 2s);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace qiv {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time.
  virtual Instant now() const = 0;
  // Wall-clock milliseconds since the Unix epoch; 0 when the clock reads
  // before it.
  virtual std::uint64_t unix_ms() const = 0;
  // Returns once `deadline` has passed (true), or as soon as stop is
  // requested, also when it was requested before the call (false).
  virtual bool sleep_until(Instant deadline, std::stop_token stop) const = 0;

  // sleep_until(later(now(), duration), stop).
  bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const;
};

// `at` + `delta`, held at the largest instant instead of overflowing; a
// negative delta counts as zero.
Clock::Instant later(Clock::Instant at, std::chrono::nanoseconds delta);

// The steady and system clocks of the machine; lives for the whole program.
std::shared_ptr<const Clock> system_clock();

// Virtual time. It starts at an arbitrary instant and at a fixed wall-clock
// time, and moves only when advance() is called or a sleep ends: a sleep
// moves time to its deadline (when that is later) and returns at once. Every
// sleep that was asked to wait is recorded with the length it waited. Safe
// to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t unix_ms_at_start = 1'700'000'000'000);

  Instant now() const override;
  std::uint64_t unix_ms() const override;
  bool sleep_until(Instant deadline, std::stop_token stop) const override;

  void advance(std::chrono::nanoseconds delta);
  // The waits of the sleeps so far, in the order they ended; sleeps whose
  // deadline had already passed are not listed.
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  void move_to_locked(Instant at) const;

  mutable std::mutex mutex_;
  const Instant start_;
  const std::uint64_t unix_start_ms_;
  mutable Instant now_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace qiv

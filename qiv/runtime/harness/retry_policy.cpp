/*
 * Forwards the retry decision and the pause to the model layer, adding the one thing that layer is
 * handed from here: a spread unit drawn from the wall clock and a process-wide atomic counter.
 */
#include "qiv/runtime/harness/retry_policy.hpp"

#include <atomic>

#include "qiv/model/backends/retry.hpp"

namespace qiv::runtime::harness {
namespace {

std::atomic<std::uint64_t> retry_jitter_state{0};

std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 1;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Wraps in 64 bits on purpose: only the low bits feed the spread.
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL + static_cast<std::uint64_t>(nanos.count());
}

}  // namespace

bool should_retry_model_call(const RetryPolicy& policy, const model::ModelError& error, std::uint32_t attempt,
                             std::chrono::nanoseconds elapsed, std::string_view request_url) {
  return model::should_retry(policy, error, attempt, elapsed, request_url);
}

double retry_jitter_unit(std::uint64_t wall_nanos) {
  // fetch_add returns the value before the addition, so concurrent callers each get their own. The
  // step is odd, so the counter passes through all 64-bit values before repeating.
  const std::uint64_t before = retry_jitter_state.fetch_add(0x9E3779B97F4A7C15ULL);
  std::uint64_t x = before ^ wall_nanos;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never rounds up to 1.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

std::chrono::nanoseconds model_retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                           const model::ModelError& error) {
  return model::retry_delay(policy, attempt, error, retry_jitter_unit(wall_clock_nanos()));
}

}  // namespace qiv::runtime::harness

/*
 * Bounds the model calls made under one key: how many run at once, how far apart they start, and
 * how long new ones hold off after an overload or rate limit. LimitedClient wraps another client,
 * takes a permit from a shared limiter before forwarding a call, and holds it until the call
 * returns. Failed asks feed back into the limiter and delay later starts; searches and images take
 * permits but report nothing back. A stop while waiting for a permit gives a cancelled error, and
 * the inner client is not called.
 */
#include "qiv/model/limiter.hpp"

#include <algorithm>
#include <limits>

namespace qiv::model {

using namespace std::chrono_literals;

// The provider is the key up to '~', or the whole key without one. Only a to z are upper-cased, so
// "claude~x" reads QIV_CLAUDE_CONCURRENCY. A value of 0 is raised to 1; with no value the limit is
// 2 for claude and codex, otherwise 4.
CapacityConfig provider_capacity(std::string_view key, const Environment& env) {
  const std::string_view provider = key.substr(0, key.find('~'));
  const std::uint64_t fallback = (provider == "claude" || provider == "codex") ? 2 : 4;
  std::string variable = "QIV_";
  for (char c : provider) variable += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  variable += "_CONCURRENCY";
  auto limit = env_unsigned(env, variable, std::numeric_limits<std::uint64_t>::max(), false);
  return CapacityConfig{.limit = limit ? std::max<std::uint64_t>(*limit, 1) : fallback,
                        .min_interval_ms = 0,
                        .max_sessions = 8};
}

namespace {

// At least one permit, since a limit of 0 would block every caller for good.
std::size_t permit_count(std::uint64_t limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, std::numeric_limits<std::size_t>::max()));
}

// Caps the value at 9'223'372'036'854 ms, the most that 64-bit nanoseconds can hold, so the
// conversion cannot overflow.
std::chrono::nanoseconds millis(std::uint64_t ms) {
  constexpr std::uint64_t max_ms =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, max_ms)));
}

// Counts an acquisition as waiting until it completes or is abandoned.
class WaitingCount {
 public:
  explicit WaitingCount(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~WaitingCount() { count_.fetch_sub(1); }
  WaitingCount(const WaitingCount&) = delete;
  WaitingCount& operator=(const WaitingCount&) = delete;

 private:
  std::atomic<std::uint64_t>& count_;
};

}  // namespace

CapacityLimiter::CapacityLimiter(std::string key, CapacityConfig config, std::shared_ptr<const Clock> clock,
                                 const UsageTable& usage)
    : key_(std::move(key)),
      config_(config),
      clock_(std::move(clock)),
      usage_(usage),
      permits_(std::make_shared<Semaphore>(permit_count(config.limit))) {}

std::optional<CapacityPermit> CapacityLimiter::acquire(std::stop_token stop) {
  WaitingCount waiting(waiting_);
  auto guard = permits_->acquire(stop);
  if (!guard) return std::nullopt;
  // Owns the slot from here on, so the early returns below give it back.
  CapacityPermit permit(std::move(*guard));

  // Held through the sleep, so callers pass one at a time and each measures from the start before
  // it. Let go earlier, two waiters could work out the same deadline and start together. It also
  // guards last_start_.
  auto pacing = pacing_.acquire(stop);
  if (!pacing) return std::nullopt;
  std::optional<Clock::Instant> until;
  {
    // Locked only for the copy, so back_off and snapshot need not wait out the sleep below.
    auto locked = back_off_until_.lock();
    until = *locked;
  }
  const Clock::Instant now = clock_->now();
  // The latest bound wins: with a 100 ms interval, a start 40 ms ago and a back-off ending in 5 s,
  // the deadline is 5 s away. If neither lies ahead, there is no sleep.
  Clock::Instant deadline = now;
  if (last_start_) deadline = std::max(deadline, later(*last_start_, millis(config_.min_interval_ms)));
  if (until) deadline = std::max(deadline, *until);
  if (deadline > now && !clock_->sleep_until(deadline, stop)) return std::nullopt;
  // Read again after the sleep, so the next interval counts from the actual start.
  last_start_ = clock_->now();
  pacing->release();

  started_.fetch_add(1);
  return permit;
}

void CapacityLimiter::back_off(std::chrono::nanoseconds delay) {
  const Clock::Instant until = later(clock_->now(), delay);
  auto locked = back_off_until_.lock();
  // Only ever moves the end later: 5 s asked for two seconds into a 10 s back-off changes nothing.
  if (!*locked || **locked < until) *locked = until;
}

CapacitySnapshot CapacityLimiter::snapshot() const {
  CapacitySnapshot snap;
  snap.key = key_;
  snap.limit = std::max<std::uint64_t>(config_.limit, 1);
  const std::uint64_t free = permits_->available();
  // The values are unsigned, so the comparison keeps the difference from wrapping.
  snap.in_use = snap.limit > free ? snap.limit - free : 0;
  snap.waiting = waiting_.load();
  snap.started = started_.load();
  {
    auto locked = back_off_until_.lock();
    const Clock::Instant now = clock_->now();
    // A back-off that has run out stays stored and is simply not reported.
    if (*locked && **locked > now) {
      snap.backoff_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(**locked - now).count());
    }
  }
  snap.usage = usage_.get(key_);
  return snap;
}

// An overload waits 5 s; status 429 waits as long as the error's retry_after says, or 10 s without
// one. Other errors cause no back-off.
std::optional<std::chrono::nanoseconds> back_off_for(const ModelError& error) {
  if (error.kind == ModelErrorKind::Overloaded) return 5s;
  if (error.kind == ModelErrorKind::Returned && error.status == 429) return error.retry_after.value_or(10s);
  return std::nullopt;
}

void back_off_after(CapacityLimiter& limiter, const ReplyResult& result) {
  if (result) return;
  if (auto delay = back_off_for(result.error())) limiter.back_off(*delay);
}

BindResult LimitedClient::bind(std::string_view conversation_id) const {
  auto bound = inner_->bind(conversation_id);
  if (!bound || !*bound) return bound;
  // The bound client shares this limiter, so its calls count against the same limit.
  return SharedClient(std::make_shared<LimitedClient>(std::move(*bound), limiter_));
}

ReplyResult LimitedClient::ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const {
  // Takes a copy of stop, which is still needed for the call itself.
  auto permit = limiter_->acquire(stop);
  if (!permit) return std::unexpected(cancelled_error());
  ReplyResult result = inner_->ask(system, messages, tools, std::move(stop));
  back_off_after(*limiter_, result);
  return result;
}

ReplyResult LimitedClient::ask_streamed(std::string_view system, Messages messages, Tools tools,
                                        const TextSink& sink, std::stop_token stop) const {
  auto permit = limiter_->acquire(stop);
  if (!permit) return std::unexpected(cancelled_error());
  ReplyResult result = inner_->ask_streamed(system, messages, tools, sink, std::move(stop));
  back_off_after(*limiter_, result);
  return result;
}

SearchResult LimitedClient::web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const {
  auto permit = limiter_->acquire(stop);
  if (!permit) return std::unexpected(cancelled_error());
  return inner_->web_search(query, max_results, std::move(stop));
}

ImageResult LimitedClient::generate_image(std::string_view prompt, std::stop_token stop) const {
  // Asked before acquiring, so a client without image generation answers empty at once, without
  // using a slot or waiting out a back-off.
  if (!inner_->generates_images()) return std::optional<GeneratedImage>{};
  auto permit = limiter_->acquire(stop);
  if (!permit) return std::unexpected(cancelled_error());
  return inner_->generate_image(prompt, std::move(stop));
}

}  // namespace qiv::model

// The limiter of model calls per provider or account, and the client that
// waits for its permits.
//
// One CapacityLimiter per key: a provider id ("claude", "openai") or an
// account key ("claude~work"). It bounds how many calls run at once (permits
// handed out in arrival order), keeps a least distance between the starts of
// two calls (pacing), and holds every call back for a while after the
// provider said it is overloaded or rate-limited (back-off, which only ever
// lengthens). It also carries how many vendor sessions the key's lanes may
// keep open (max_sessions, read by the lanes).
//
//   auto limiter = std::make_shared<CapacityLimiter>("openai", provider_capacity("openai"));
//   auto client = std::make_shared<LimitedClient>(inner, limiter);
//   client->ask(...);              // waits for a permit, then asks
//
//   auto permit = limiter->acquire(stop);   // lanes take permits directly
//   if (!permit) return cancelled;          // stopped while waiting
//   auto result = backend->...;
//   back_off_after(*limiter, result);       // before the permit is dropped
//
// acquire() keeps its permit while it sleeps for pacing or back-off, and
// callers holding permits pass the pacing step one at a time, in arrival
// order. Every wait can be stopped; an abandoned acquisition gives back what
// it held and stops counting as waiting. Time is read from the limiter's
// Clock, so tests drive pacing and back-off on a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "qiv/core/sync.hpp"
#include "qiv/model/client.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/model/settings.hpp"
#include "qiv/model/usage_table.hpp"

namespace qiv::model {

struct CapacityConfig {
  std::uint64_t limit = 0;            // calls at once; 0 counts as 1
  std::uint64_t min_interval_ms = 0;  // least time between two starts; 0: no pacing
  std::uint64_t max_sessions = 0;     // vendor sessions of the key's lanes; 0 counts as 1 there
  friend bool operator==(const CapacityConfig&, const CapacityConfig&) = default;
};

// The configuration of a key without a registered capacity: limit from
// QIV_<PROVIDER>_CONCURRENCY (the provider being the key up to its first
// "~", ASCII letters upper-cased; a value of 0 counts as 1), else 2 for
// "claude" and "codex" and 4 for any other provider; min_interval_ms 0;
// max_sessions 8.
CapacityConfig provider_capacity(std::string_view key, const Environment& env = process_environment());

// A reading of one limiter; not a consistent cut of all fields.
struct CapacitySnapshot {
  std::string key;
  std::optional<SubscriptionUsage> usage;  // the key's report in the usage table
  std::uint64_t limit = 0;                 // max(limit, 1)
  std::uint64_t in_use = 0;                // permits held
  std::uint64_t waiting = 0;               // acquisitions under way
  std::uint64_t started = 0;               // acquisitions completed so far
  std::uint64_t backoff_ms = 0;            // until the back-off ends; 0 when none
  friend bool operator==(const CapacitySnapshot&, const CapacitySnapshot&) = default;
};

// One permit; given back when destroyed (on whichever thread).
class CapacityPermit {
 public:
  CapacityPermit(CapacityPermit&&) noexcept = default;
  CapacityPermit& operator=(CapacityPermit&&) noexcept = default;

 private:
  friend class CapacityLimiter;
  explicit CapacityPermit(Semaphore::Guard guard) : guard_(std::move(guard)) {}

  Semaphore::Guard guard_;  // owns the semaphore's state: safe past the limiter
};

// Shared by reference count; never copied.
class CapacityLimiter {
 public:
  // The usage table must outlive the limiter.
  CapacityLimiter(std::string key, CapacityConfig config, std::shared_ptr<const Clock> clock = system_clock(),
                  const UsageTable& usage = usage_table());
  CapacityLimiter(const CapacityLimiter&) = delete;
  CapacityLimiter& operator=(const CapacityLimiter&) = delete;

  const std::string& key() const { return key_; }
  // As configured (limit kept as given, also 0).
  const CapacityConfig& config() const { return config_; }

  // Waits for a permit, then for pacing and back-off. None when stop is
  // requested first.
  std::optional<CapacityPermit> acquire(std::stop_token stop);
  // Holds every acquisition back until `delay` from now, unless a back-off
  // already reaches further: a back-off is never shortened or cancelled.
  void back_off(std::chrono::nanoseconds delay);
  CapacitySnapshot snapshot() const;
  // Callers queued for a permit (waiting but not yet holding one).
  std::size_t queued() const { return permits_->waiting(); }

 private:
  const std::string key_;
  const CapacityConfig config_;
  const std::shared_ptr<const Clock> clock_;
  const UsageTable& usage_;
  const std::shared_ptr<Semaphore> permits_;
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> started_{0};
  // The pacing step: one permit holder at a time, in arrival order.
  CancellableMutex pacing_;
  std::optional<Clock::Instant> last_start_;  // read and written only while holding pacing_
  mutable Guarded<std::optional<Clock::Instant>> back_off_until_{"limiter back-off"};
};

using SharedLimiter = std::shared_ptr<CapacityLimiter>;

// How long a failed call holds its key back: Overloaded 5 s; Returned 429
// its retry-after delay, else 10 s; anything else none.
std::optional<std::chrono::nanoseconds> back_off_for(const ModelError& error);
// Applies back_off_for to the limiter when the result is an error.
void back_off_after(CapacityLimiter& limiter, const ReplyResult& result);

// A client that takes a permit of its limiter for each ask, web search and
// image; asks apply the back-off rule before the permit is dropped. Errors of
// the inner client pass through unchanged; a call stopped while it waits for
// its permit ends with cancelled_error(). generate_image of an inner client
// that makes no images answers none at once, without a permit.
class LimitedClient final : public ModelClient {
 public:
  LimitedClient(SharedClient inner, SharedLimiter limiter) : inner_(std::move(inner)), limiter_(std::move(limiter)) {}

  bool enforces_permissions() const override { return inner_->enforces_permissions(); }
  bool streams_text() const override { return inner_->streams_text(); }
  // A replacement from the inner bind is wrapped with the same limiter.
  [[nodiscard]] BindResult bind(std::string_view conversation_id) const override;
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                           std::stop_token stop) const override;
  [[nodiscard]] SearchResult web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const override;
  bool generates_images() const override { return inner_->generates_images(); }
  [[nodiscard]] ImageResult generate_image(std::string_view prompt, std::stop_token stop) const override;
  bool accepts_pictures() const override { return inner_->accepts_pictures(); }
  std::optional<std::uint32_t> context_window() const override { return inner_->context_window(); }
  bool keeps_conversation() const override { return inner_->keeps_conversation(); }
  std::string label() const override { return inner_->label(); }
  std::string spec() const override { return inner_->spec(); }
  std::uint64_t account_revision() const override { return inner_->account_revision(); }

  const SharedLimiter& limiter() const { return limiter_; }

 private:
  SharedClient inner_;
  SharedLimiter limiter_;
};

}  // namespace qiv::model

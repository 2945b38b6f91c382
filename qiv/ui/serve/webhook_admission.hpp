// How much webhook traffic the server lets in: a token bucket of 16 that
// refills at 8 per second, and at most 8 webhook requests being worked on at
// once. Decided straight after the head, before any body byte is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "qiv/ui/limits.hpp"

namespace qiv::ui {

class WebhookAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCapacity = kWebhookBurst;
  static constexpr double kRefillPerSecond = kWebhookRefillPerSecond;
  static constexpr std::size_t kPermits = kWebhookPermits;

  // Held while a webhook request is read, handled and answered.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Permit() { release(); }

   private:
    friend class WebhookAdmission;
    struct Shared;
    void release();
    explicit Permit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  explicit WebhookAdmission(Clock::time_point opened = Clock::now());

  // A permit, or nothing when the bucket is empty or 8 are out; a token
  // taken for a request that then finds no permit is not given back.
  std::optional<Permit> admit(Clock::time_point now = Clock::now());

 private:
  std::shared_ptr<Permit::Shared> shared_;
};

}  // namespace qiv::ui

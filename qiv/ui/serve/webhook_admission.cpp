#include "qiv/ui/serve/webhook_admission.hpp"

#include <algorithm>

namespace qiv::ui {

struct WebhookAdmission::Permit::Shared {
  std::mutex mutex;
  double tokens = kCapacity;
  Clock::time_point refilled;
  std::size_t free = kPermits;
};

void WebhookAdmission::Permit::release() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->free;
  }
  shared_.reset();
}

WebhookAdmission::WebhookAdmission(Clock::time_point opened) : shared_(std::make_shared<Permit::Shared>()) {
  shared_->refilled = opened;
}

std::optional<WebhookAdmission::Permit> WebhookAdmission::admit(Clock::time_point now) {
  std::lock_guard lock(shared_->mutex);
  auto& s = *shared_;
  if (now > s.refilled) {
    const double elapsed = std::chrono::duration<double>(now - s.refilled).count();
    s.refilled = now;
    s.tokens = std::min(kCapacity, s.tokens + kRefillPerSecond * elapsed);
  }
  if (s.tokens < 1.0) return std::nullopt;
  s.tokens -= 1.0;
  if (s.free == 0) return std::nullopt;
  --s.free;
  return Permit(shared_);
}

}  // namespace qiv::ui

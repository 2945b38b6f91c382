#include "qiv/core/sync.hpp"

#include <algorithm>
#include <string>

#include "qiv/core/error.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/wait.hpp"

namespace qiv {

// Lives on the waiting thread's stack while it is queued. Permits are handed
// over by the releasing side (granted = true, taken off the queue), so there
// is no window in which a newcomer can grab them first.
struct Semaphore::Waiter {
  explicit Waiter(std::size_t n) : permits(n) {}

  std::size_t permits;
  bool granted = false;
  std::condition_variable_any cv;
};

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

std::optional<Semaphore::Guard> Semaphore::acquire(std::stop_token stop, std::size_t n) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return std::nullopt;
  if (queue_.empty() && available_ >= n) {
    available_ -= n;
    return Guard(this, n);
  }

  Waiter self(n);
  queue_.push_back(&self);
  qiv::wait(self.cv, lock, std::move(stop), [&] { return self.granted; });
  if (self.granted) return Guard(this, n);

  queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
  // Leaving from the head of the line may unblock smaller requests behind us.
  grant_locked();
  return std::nullopt;
}

std::optional<Semaphore::Guard> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return Guard(this, n);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  available_ += n;
  grant_locked();
}

void Semaphore::grant_locked() {
  while (!queue_.empty() && queue_.front()->permits <= available_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    available_ -= w->permits;
    w->granted = true;
    // Notified under our mutex: once it can see `granted`, the waiter may
    // return and destroy its condition variable.
    w->cv.notify_one();
  }
}

Semaphore::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), permits_(std::exchange(other.permits_, 0)) {}

Semaphore::Guard& Semaphore::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    permits_ = std::exchange(other.permits_, 0);
  }
  return *this;
}

Semaphore::Guard::~Guard() { release(); }

void Semaphore::Guard::release() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->release(std::exchange(permits_, 0));
}

namespace detail {

void lock_poisoned(std::string_view name) {
  fatal("lock poisoned: " + std::string(name));
}

void note_poisoned(std::string_view name) {
  log::error("qiv_core::sync", "a lock holder failed; the lock is poisoned",
             {{"lock", std::string(name)}});
}

}  // namespace detail

}  // namespace qiv

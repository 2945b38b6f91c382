#include "qiv/core/sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "qiv/core/error.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/wait.hpp"

namespace qiv {

namespace {

// Lives on the waiting thread's stack while it is queued. Permits are handed
// over by the releasing side (granted = true, taken off the queue), so there
// is no window in which a newcomer can grab them first.
struct Waiter {
  explicit Waiter(std::size_t n) : permits(n) {}

  std::size_t permits;
  bool granted = false;
  std::condition_variable cv;
};

}  // namespace

// Shared by the semaphore and every guard it handed out.
struct Semaphore::Guard::State {
  explicit State(std::size_t permits) : available(permits) {}

  void release(std::size_t n) {
    std::lock_guard lock(mutex);
    available += n;
    grant_locked();
  }

  void grant_locked() {
    while (!queue.empty() && queue.front()->permits <= available) {
      Waiter* w = queue.front();
      queue.pop_front();
      available -= w->permits;
      w->granted = true;
      // Notified under our mutex: once it can see `granted`, the waiter may
      // return and destroy its condition variable.
      w->cv.notify_one();
    }
  }

  mutable std::mutex mutex;
  std::size_t available;
  std::deque<Waiter*> queue;
  bool closed = false;
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<Semaphore::Guard> Semaphore::acquire(std::stop_token stop, std::size_t n) {
  return acquire_until(std::move(stop), std::chrono::steady_clock::time_point::max(), n);
}

std::expected<Semaphore::Guard, Semaphore::Refused> Semaphore::acquire_or_refused(std::stop_token stop,
                                                                                  std::size_t n) {
  return take(std::move(stop), std::chrono::steady_clock::time_point::max(), n);
}

std::optional<Semaphore::Guard> Semaphore::acquire_until(std::stop_token stop,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::size_t n) {
  auto got = take(std::move(stop), deadline, n);
  if (!got) return std::nullopt;
  return std::move(*got);
}

std::expected<Semaphore::Guard, Semaphore::Refused> Semaphore::take(std::stop_token stop,
                                                                    std::chrono::steady_clock::time_point deadline,
                                                                    std::size_t n) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.closed) return std::unexpected(Refused::closed);
  if (stop.stop_requested()) return std::unexpected(Refused::stopped);
  if (s.queue.empty() && s.available >= n) {
    s.available -= n;
    return Guard(state_, n);
  }

  Waiter self(n);
  s.queue.push_back(&self);
  const auto done = [&] { return self.granted || s.closed; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    qiv::wait(self.cv, lock, std::move(stop), done);
  } else {
    qiv::wait_until(self.cv, lock, std::move(stop), deadline, done);
  }
  if (self.granted) return Guard(state_, n);
  // A close takes every waiter off the line itself.
  if (s.closed) return std::unexpected(Refused::closed);

  s.queue.erase(std::find(s.queue.begin(), s.queue.end(), &self));
  // Leaving from the head of the line may unblock smaller requests behind us.
  s.grant_locked();
  return std::unexpected(Refused::stopped);
}

void Semaphore::close() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.closed = true;
  // Notified under our mutex, as a grant is: a woken waiter may destroy its
  // condition variable as soon as it can see the close.
  for (Waiter* w : s.queue) w->cv.notify_one();
  s.queue.clear();
}

bool Semaphore::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::optional<Semaphore::Guard> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->queue.empty() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return Guard(state_, n);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

Semaphore::Guard::Guard(Guard&& other) noexcept
    : owner_(std::move(other.owner_)), permits_(std::exchange(other.permits_, 0)) {}

Semaphore::Guard& Semaphore::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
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
